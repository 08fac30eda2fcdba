# GoogleTest from the distribution's sources, built for whichever target we compile for.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
if(EXISTS /usr/src/googletest/CMakeLists.txt)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(_qk_gtest_target gtest gtest_main gmock gmock_main)
    target_compile_options(${_qk_gtest_target} PRIVATE $<$<CONFIG:Release>:-O1>)
  endforeach()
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

# Aggregate targets: what the linux-tsan and linux-fuzz presets build.
add_custom_target(qk_concurrency_tests)
add_custom_target(qk_fuzz_targets)

# A process per test case costs more than most cases (about 1.6 s under Wine, a few tenths of a second
# under the sanitizers), so by default each test executable is one ctest entry; gtest's output names
# the failing case.
option(QK_TEST_PER_CASE "Register every test case as its own ctest entry" OFF)

# Most of a test file's compile time is parsing GoogleTest and the standard headers; one translation
# unit per test executable parses them once. The plain build keeps compiling each test file alone, so
# a file that leans on what an earlier file in the same executable included still shows up there.
option(QK_UNITY_TESTS "Compile each test executable as one translation unit" OFF)

# qk_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [NO_MAIN] [ISOLATED]
#              [CONCURRENCY <gtest filter>] [SHARDS <n>])
# One executable, one ctest entry (see QK_TEST_PER_CASE); ISOLATED asks for a process per case for
# tests that need one. SHARDS splits a long executable into n entries <name>_1..n (GoogleTest's own
# sharding), so that one of them does not run alone at the end of a run on two cores. CONCURRENCY names the cases that exercise threads: the
# ThreadSanitizer build registers only those (one entry, label "concurrency") and builds only the
# executables that have some.
function(qk_add_gtest name)
  cmake_parse_arguments(ARG "NO_MAIN;ISOLATED" "CONCURRENCY;SHARDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qk_options ${ARG_LIBS} GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # gcc 12's optimiser reports overlapping copies inside std::string's own concatenation, which cannot
  # overlap (a known false positive of that version); tests build strings that way throughout.
  set(_qk_gcc12 $<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>)
  target_compile_options(${name} PRIVATE $<${_qk_gcc12}:-Wno-restrict>)
  # The optimised build is there for the libraries, which keep their own flags; the test programs' own code
  # compiles at -O1, a third faster than the release level, which is most of that build's time.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release>:-O1>)
  if(QK_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    # gcc takes the included test files for headers and warns that fixtures in their anonymous
    # namespaces have internal linkage; in one translation unit that is what they should have.
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  if(NOT ARG_NO_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest)
  endif()
  if(ARG_CONCURRENCY)
    add_dependencies(qk_concurrency_tests ${name})
  endif()
  if(QK_FUZZ)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  elseif(QK_TSAN)
    if(ARG_CONCURRENCY)
      add_test(NAME ${name}.concurrency COMMAND ${name} --gtest_filter=${ARG_CONCURRENCY})
      set_tests_properties(${name}.concurrency PROPERTIES LABELS concurrency)
    else()
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  elseif(NOT QK_TEST_PER_CASE AND NOT ARG_ISOLATED AND ARG_SHARDS)
    foreach(_k RANGE 1 ${ARG_SHARDS})
      math(EXPR _index "${_k} - 1")
      add_test(NAME ${name}_${_k} COMMAND ${name})
      set_tests_properties(${name}_${_k} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${_index}")
      if(QK_TEST_PROPERTIES)
        set_tests_properties(${name}_${_k} PROPERTIES ${QK_TEST_PROPERTIES})
      endif()
    endforeach()
  elseif(NOT QK_TEST_PER_CASE AND NOT ARG_ISOLATED)
    add_test(NAME ${name} COMMAND ${name})
    if(QK_TEST_PROPERTIES)
      set_tests_properties(${name} PROPERTIES ${QK_TEST_PROPERTIES})
    endif()
  else()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      PROPERTIES ${QK_TEST_PROPERTIES})
  endif()
endfunction()

# qk_add_tool(<name> <sources...>)
# A program that a Linux differential test drives against outside tools. Those tests run on the build
# machine only, so a cross build makes the program on request (by name) instead of in every build.
function(qk_add_tool name)
  add_executable(${name} ${ARGN})
  if(CMAKE_CROSSCOMPILING)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# qk_add_fuzzer(<name> SOURCES <files...> [LIBS <targets...>] [RUNS <count>])
# A fuzz target (LLVMFuzzerTestOneInput) with its seed corpus in corpus/ beside the first source. The
# fuzz build makes a libFuzzer program and a ctest entry (label "fuzz") that runs the seeds and then
# QK_FUZZ_RUNS inputs (RUNS for a target whose inputs cost more); every other build links a small main that
# replays the corpus as an ordinary test.
# The test command's fuzzing is a fixed sequence: seed 1, a fixed count, no time limit, a fresh folder for
# what it adds (cmake/QkFuzzRun.cmake), so a run gives the same verdict each time. Open-ended fuzzing with
# fresh seeds is done by hand (README) and its findings become seeds.
set(QK_FUZZ_RUNS 2000 CACHE STRING "Inputs each fuzz target tries in the fuzz build's tests")
# The most one allocation may take: the JPEG 2000 decode budget (kDecodeBudget), the largest any decoder
# grants its callers. The resident bound adds the sanitizer's quarantine and shadow. Past either the
# fuzzer reports the input; a time per input bounds a hang far above the slowest legitimate input (a
# 2^30-pixel JBIG2 page takes about 15 s in this build).
set(QK_FUZZ_MALLOC_MB 1536 CACHE STRING "Largest single allocation in the fuzz build's tests (MB)")
set(QK_FUZZ_RSS_MB 2560 CACHE STRING "Resident memory bound of the fuzz build's tests (MB)")
set(QK_FUZZ_INPUT_SECONDS 60 CACHE STRING "Time one input may take in the fuzz build's tests")
# A run's length follows the inputs it happens to try, and a change anywhere in the code the target reaches
# changes them: a run of the image target takes 170 s or 310 s on one core depending on how many of those
# large pages it meets. The bound on the whole run is therefore far above the test command's usual one.
set(QK_FUZZ_TEST_SECONDS 1200 CACHE STRING "Time one fuzz target's test may take in the fuzz build")
function(qk_add_fuzzer name)
  cmake_parse_arguments(ARG "" "RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_RUNS)
    set(ARG_RUNS ${QK_FUZZ_RUNS})
  endif()
  list(GET ARG_SOURCES 0 _first)
  get_filename_component(_corpus ${_first} DIRECTORY)
  if(NOT IS_ABSOLUTE "${_corpus}")
    set(_corpus ${CMAKE_CURRENT_SOURCE_DIR}/${_corpus})
  endif()
  set(_corpus ${_corpus}/corpus)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qk_options ${ARG_LIBS})
  if(QK_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(qk_fuzz_targets ${name})
    # New inputs go to a scratch folder in the build tree; the committed seeds are only read.
    set(_options "-seed=1 -runs=${ARG_RUNS} -timeout=${QK_FUZZ_INPUT_SECONDS} -rss_limit_mb=${QK_FUZZ_RSS_MB}")
    # Comparison operands feed the fuzzer's choices, and some are heap addresses, which differ from run to run.
    string(APPEND _options " -malloc_limit_mb=${QK_FUZZ_MALLOC_MB} -use_cmp=0 -print_final_stats=1")
    string(APPEND _options " -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}-")
    add_test(NAME fuzz.${name}
      COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${name}> -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus
              -DCORPUS=${_corpus} "-DARGS=${_options}" -P ${PROJECT_SOURCE_DIR}/cmake/QkFuzzRun.cmake)
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT ${QK_FUZZ_TEST_SECONDS})
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz/FuzzReplayMain.cpp)
    if(QK_TSAN)
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    else()
      add_test(NAME fuzz.${name}.corpus COMMAND ${name} ${_corpus})
      if(QK_TEST_PROPERTIES)
        set_tests_properties(fuzz.${name}.corpus PROPERTIES ${QK_TEST_PROPERTIES})
      endif()
    endif()
  endif()
endfunction()
