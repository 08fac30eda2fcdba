# Most of a library file's compile time is parsing the same headers; compiling the files of a library in
# batches parses them once per batch. The plain and fuzz builds keep one file per translation unit, so a
# file that leans on what another file included, or a file-local name used twice, still shows up there.
option(QK_UNITY_LIBS "Compile the libraries' files in batches of 8 per translation unit" OFF)

# Compile options shared by every target of the project.
add_library(qk_options INTERFACE)
target_compile_features(qk_options INTERFACE cxx_std_20)
target_include_directories(qk_options INTERFACE ${CMAKE_SOURCE_DIR}/src)

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(qk_options INTERFACE -Wall -Wextra -Wno-unused-parameter)
endif()

if(WIN32)
  target_compile_definitions(qk_options INTERFACE
    UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00 WINVER=0x0A00)
endif()

# GNU ld takes seconds for each test program; lld links the same objects in a fraction of that.
if(NOT CMAKE_CROSSCOMPILING AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  find_program(QK_LLD ld.lld)
  if(QK_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(QK_SANITIZE)
  set(_qk_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${_qk_san})
  add_link_options(-fsanitize=address,undefined)
  # Tells the in-house allocator to poison and unpoison its blocks for the sanitizer.
  add_compile_definitions(QK_ASAN=1)
endif()

if(QK_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(QK_TSAN=1)
endif()

if(QK_FUZZ)
  # Libraries get the fuzzer's coverage hooks; only the fuzz executables link its main.
  set(_qk_fuzz -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${_qk_fuzz})
  # The heap and the OS seam follow addresses, thread ids and clocks, not the input: left without the fuzzer's
  # hooks, the same inputs lead the fuzzer the same way on every run.
  add_compile_options(-fsanitize-coverage-ignorelist=${CMAKE_SOURCE_DIR}/cmake/fuzz-coverage-ignore.txt)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(QK_ASAN=1 QK_FUZZ=1)
endif()
