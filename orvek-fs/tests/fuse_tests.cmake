# The FUSE adapter's tests: the frame and the lock layer without a kernel, and real mounts.
orvek_add_test(NAME orvek_fs_fuse_unit_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuse_locks_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fuse_adapter_test.cpp
  LIBS orvek_fs orvek_fake_client lodex_test_support)

orvek_add_test(NAME orvek_fs_fuse_tests LABEL fuse PER_CASE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuse_mount_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fuse_passthrough_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fuse_privileges_test.cpp
  LIBS orvek_fs orvek_fake_client lodex_test_support)

# The session assembly takes the process-wide interrupt handler: a binary of its own.
orvek_add_test(NAME orvek_fs_session_tests LABEL fuse PER_CASE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_assembly_test.cpp
  LIBS orvek_fs orvek_fake_client lodex_test_support)
