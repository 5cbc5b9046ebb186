# tesk_add_test(NAME SOURCES... [LIBS ...]): one GoogleTest executable whose cases ctest runs one by one.
# It links the library of the module it is declared in (TESK_MODULE, set by the module's
# CMakeLists.txt) and LIBS: the other modules the test uses itself.
function(tesk_add_test name)
  if(NOT TESK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # A test's own code is built for a quick build, not for speed: -O1 (-O0 under ASan+UBSan, whose
  # instrumentation doubles what optimizing costs). The code under test keeps the build's level.
  if(TESK_SANITIZE STREQUAL "address")
    target_compile_options(${name} PRIVATE -O0)
  elseif(TESK_SANITIZE STREQUAL "")
    target_compile_options(${name} PRIVATE -O1)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${TESK_MODULE} tesk_test_support GTest::gtest GTest::gmock GTest::gtest_main
                        ${T_LIBS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
