# orvek_add_test(NAME <name> LABEL unit|integration|fuse SOURCES ... LIBS ... [TIMEOUT s])
if(ORVEK_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(orvek_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ORVEK_BUILD_TESTS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # One ctest entry per test binary keeps start-up cost low; gtest output names failing cases.
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_color=no)
  set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "ORVEK_SOURCE_DIR=${PROJECT_SOURCE_DIR};ORVEK_BINARY_DIR=${PROJECT_BINARY_DIR};UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;ASAN_OPTIONS=detect_leaks=1")
endfunction()

# Public headers are included as "<namespace>/<module path>.hpp": the package's src/ folder
# is exposed under its namespace name through a link in the build tree.
function(orvek_package_includes target ns)
  set(inc ${CMAKE_BINARY_DIR}/include)
  file(MAKE_DIRECTORY ${inc})
  if(NOT EXISTS ${inc}/${ns})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/src ${inc}/${ns} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${inc})
endfunction()
