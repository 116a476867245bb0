# orvek_add_test(NAME <name> LABEL unit|integration|fuse SOURCES ... LIBS ... [TIMEOUT s] [PER_CASE])
# orvek_add_test(NAME <name> LABEL ... SCRIPT <bash script> [TIMEOUT s]): a test written in bash.
# PER_CASE: each case of the program is a ctest entry of its own, "<name>.<Suite>.<Case>", with
# the time-out its own: for programs whose cases take long (real mounts, runs of the built
# program), so that a time-out bounds one case and the cases spread over the cores.
if(ORVEK_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(orvek_add_test)
  cmake_parse_arguments(T "PER_CASE" "NAME;LABEL;TIMEOUT;SCRIPT" "SOURCES;LIBS" ${ARGN})
  if(NOT ORVEK_BUILD_TESTS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set(T_ENV "ORVEK_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "ORVEK_BINARY_DIR=${PROJECT_BINARY_DIR}"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1" "ASAN_OPTIONS=detect_leaks=1")
  if(T_SCRIPT)
    add_test(NAME ${T_NAME} COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/${T_SCRIPT})
  else()
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    # A package's tests see its private headers too.
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_include_directories(${T_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    endif()
    if(T_PER_CASE)
      # The cases are listed by the built program after each link. The environment goes in
      # front of the command through env (the runner of the listed cases, which takes a list):
      # a list-valued property does not survive the listing's script.
      set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR "env;${T_ENV}")
      gtest_discover_tests(${T_NAME} TEST_PREFIX "${T_NAME}." EXTRA_ARGS --gtest_color=no DISCOVERY_TIMEOUT 300
        PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
      return()
    endif()
    # One ctest entry per test binary keeps start-up cost low; gtest output names failing cases.
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_color=no)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENV}")
endfunction()
