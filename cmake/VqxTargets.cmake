# Warnings apply to our own code only.
set(VQX_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-maybe-uninitialized)
# g++ 12 at -O3 reports libstdc++'s own insert in "text" + std::string as overlapping (GCC bug 105329).
list(APPEND VQX_WARNINGS
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>,$<CONFIG:Release>>:-Wno-restrict>)

# Test programs and test tooling compile for a quick build (-Og): their own
# speed hardly matters, and the product code they link keeps the build type's
# optimisation. Debug builds keep their -O0.
set(VQX_TEST_OPTIMIZATION $<$<NOT:$<CONFIG:Debug>>:-Og>)

if(VQX_SANITIZE)
  # Every report is fatal: tests run with a cleared environment, where
  # UBSAN_OPTIONS=halt_on_error=1 would not reach them.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# Boost 1.74 Asio needs <utility> before its headers under C++23.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-include$<SEMICOLON>utility>)

# Each function in a section of its own, so the executable's link can place
# the code every start and exit runs together (cmd/vqx/startup.order).
add_compile_options(-ffunction-sections)

# The files of a package or test program compile together in batches (a
# unity build): they share most of what they include and instantiate, which
# each file compiled alone pays for again. Names private to a file (anonymous
# namespaces, static functions) must therefore differ between the files of
# one target; a clash is a "redefinition" or "ambiguous" error naming both
# files. Fold a helper that two files repeat into one shared one, rename a
# name that only looks the same, or, for a file that cannot share (one that
# includes the kernel's own definitions of the C library's types), set
# SKIP_UNITY_BUILD_INCLUSION on it.
option(VQX_UNITY "compile the files of each package and test program together in batches" ON)
set(VQX_UNITY_BATCH 8 CACHE STRING "files compiled together in one unit")
function(vqx_unity name)
  if(VQX_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VQX_UNITY_BATCH})
    # A class of one file with a member of that file's anonymous namespace is
    # sound; g++ warns about it once the file is included, as a unit includes it.
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# vqx_library(name SOURCES ... DEPS ...): one package of internal/.
function(vqx_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${VQX_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  vqx_unity(${name})
endfunction()

# Tests run through tests/launch: as root it switches to the unprivileged test
# account unless the test is marked AS_ROOT; otherwise it runs the test as is.
set(VQX_LAUNCHER "${PROJECT_SOURCE_DIR}/tests/launch")

# Test programs have no precompiled header. A shared one (GoogleTest, the
# JSON library, the common standard headers) made their compile about a
# tenth slower, not faster: each unity batch parses its headers once anyway,
# and every batch had to load the whole image, 145 MB. It also let a source
# lean on a header it never included, which then failed in every build
# without it. Each test source includes what it uses, and every build
# compiles it the same way.

# The one main of the test programs (tests/support/test_main.cc): a program
# whose every case skipped exits with 77, which CTest shows as skipped.
set(VQX_TEST_SKIPPED 77)
if(VQX_TESTS)
  add_library(vqx_test_main STATIC "${PROJECT_SOURCE_DIR}/tests/support/test_main.cc")
  target_compile_options(vqx_test_main PRIVATE ${VQX_WARNINGS} ${VQX_TEST_OPTIMIZATION})
  target_link_libraries(vqx_test_main PUBLIC GTest::gmock GTest::gtest)
endif()

# vqx_test(name SOURCES ... DEPS ... [AS_ROOT] [TIMEOUT s] [LABELS ...]
#          [SPLIT part=FILTER ...])
# With SPLIT the program is not one CTest test but one per part, name_part,
# running the cases the GoogleTest filter selects: each has its own limit
# and names the smaller step that failed, and parts not serialised by a
# resource lock run side by side. ${name}_TESTS, in the caller's scope,
# lists the CTest names either way.
function(vqx_test name)
  if(NOT VQX_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "AS_ROOT" "TIMEOUT" "SOURCES;DEPS;LABELS;SPLIT" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${VQX_WARNINGS} ${VQX_TEST_OPTIMIZATION})
  target_link_libraries(${name} PRIVATE ${A_DEPS} vqx_test_main GTest::gmock)
  vqx_unity(${name})
  if(A_AS_ROOT)
    set(_mode root)
  else()
    set(_mode account)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(_tests)
  if(A_SPLIT)
    foreach(_part IN LISTS A_SPLIT)
      string(REGEX MATCH "^([a-z0-9_]+)=(.+)$" _ok "${_part}")
      if(NOT _ok)
        message(FATAL_ERROR "vqx_test(${name}): SPLIT takes part=FILTER, not ${_part}")
      endif()
      add_test(NAME ${name}_${CMAKE_MATCH_1}
               COMMAND ${VQX_LAUNCHER} ${_mode} $<TARGET_FILE:${name}> --gtest_filter=${CMAKE_MATCH_2})
      list(APPEND _tests ${name}_${CMAKE_MATCH_1})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${VQX_LAUNCHER} ${_mode} $<TARGET_FILE:${name}>)
    set(_tests ${name})
  endif()
  set_tests_properties(${_tests} PROPERTIES TIMEOUT ${A_TIMEOUT} SKIP_RETURN_CODE ${VQX_TEST_SKIPPED}
    ENVIRONMENT "VQX_BUILD_DIR=${PROJECT_BINARY_DIR};VQX_SOURCE_DIR=${PROJECT_SOURCE_DIR};VQX_BIN=$<TARGET_FILE:vqx>")
  if(A_LABELS)
    set_tests_properties(${_tests} PROPERTIES LABELS "${A_LABELS}")
  endif()
  set(${name}_TESTS ${_tests} PARENT_SCOPE)
endfunction()

# vqx_benchmark(name SOURCES ... DEPS ...): a benchmark program. Unless
# VQX_BENCHMARKS is on it is built only when asked for by name
# (ninja -C build NAME).
function(vqx_benchmark name)
  if(NOT VQX_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(VQX_BENCHMARKS)
    add_executable(${name} ${A_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${VQX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# vqx_package(name DEPS ... TEST_DEPS ... [TEST_TIMEOUT s]): a package of
# internal/ built from every *.cc beside it; *_test.cc files form its test
# program.
function(vqx_package name)
  cmake_parse_arguments(A "" "TEST_TIMEOUT" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  list(FILTER _src EXCLUDE REGEX "(_test|_bench)\\.cc$")
  file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
  vqx_library(vqx_${name} SOURCES ${_src} DEPS vqx_core ${A_DEPS} PRIVATE_DEPS ${A_PRIVATE_DEPS})
  if(_tests)
    if(A_TEST_TIMEOUT)
      set(_timeout TIMEOUT ${A_TEST_TIMEOUT})
    endif()
    vqx_test(${name}_test SOURCES ${_tests} DEPS vqx_${name} vqx_testsupport ${A_TEST_DEPS} ${_timeout})
  endif()
endfunction()
