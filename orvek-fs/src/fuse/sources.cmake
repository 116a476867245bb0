# The FUSE adapter: the handler frame, its handlers and the lock layer.
target_sources(orvek_fs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/adapter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dist_flock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handlers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lock_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/locks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/page_fills.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tasks.cpp
)
