# GoogleTest from the distribution's sources, built for whichever target we compile for.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
if(EXISTS /usr/src/googletest/CMakeLists.txt)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL SYSTEM)
else()
  message(FATAL_ERROR "GoogleTest sources not found in /usr/src/googletest (install the googletest package)")
endif()
include(GoogleTest)

if(CMAKE_CROSSCOMPILING AND WIN32)
  add_test(NAME wine.setup COMMAND ${CMAKE_BINARY_DIR}/wine-run.sh --setup)
  add_test(NAME wine.cleanup COMMAND ${CMAKE_BINARY_DIR}/wine-run.sh --cleanup)
  set_tests_properties(wine.setup PROPERTIES FIXTURES_SETUP wine)
  set_tests_properties(wine.cleanup PROPERTIES FIXTURES_CLEANUP wine)
  set(QK_TEST_PROPERTIES FIXTURES_REQUIRED wine)
else()
  set(QK_TEST_PROPERTIES "")
endif()

# qk_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [NO_MAIN])
# One executable; every test case becomes its own ctest entry.
function(qk_add_gtest name)
  cmake_parse_arguments(ARG "NO_MAIN" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qk_options ${ARG_LIBS} GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(NOT ARG_NO_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${QK_TEST_PROPERTIES})
endfunction()
