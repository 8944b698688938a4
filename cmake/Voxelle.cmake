# vx_library_batches(<target>)
# A library compiles in batches (one translation unit for eight files), so the inline code
# of the standard library, nlohmann json and the like is generated once per batch rather
# than once per file. File-local names (helpers in an anonymous namespace, constants,
# aliases) must therefore be unique within the library: a helper that several files share
# belongs in a header of the folder. A class declared in a header whose members, defined
# in a file, use that file's anonymous namespace is local to its batch as it was to its
# file (GCC takes the batched file for a header and warns). Libraries made without
# vx_library call this themselves.
function(vx_library_batches name)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# vx_library(<name> [DEPS <targets...>] [PUBLIC_DEPS <targets...>])
# A static library from every .cpp in the calling folder; the repository root is
# the include root, so headers are included as "Platform/Core/Clock.h".
function(vx_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PUBLIC_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(sources)
    add_library(${name} STATIC ${sources})
    vx_library_batches(${name})
    target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} Threads::Threads PRIVATE ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS})
  endif()
endfunction()

set(VX_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h> <string> <vector> <memory> <filesystem>)

# The test programs share one precompiled header (compiling it once per program took a
# seventh of the whole build). It is made by a small program of the same flags that the
# build links and never runs.
function(vx_test_pch_host host)
  if(TARGET ${host})
    return()
  endif()
  set(main "${CMAKE_BINARY_DIR}/${host}.cpp")
  if(NOT EXISTS "${main}")
    file(WRITE "${main}" "int main() { return 0; }\n")
  endif()
  add_executable(${host} "${main}")
  target_include_directories(${host} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${host} PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_precompile_headers(${host} PRIVATE ${VX_TEST_PCH_HEADERS})
  vx_test_compile_options(${host})
endfunction()

# Flags the test programs' own code compiles with, and so their shared precompiled header.
# (In the sanitizer build it is unoptimised like most libraries: it is mostly calls and
# assertions, and optimising its large batches took half of the whole build.)
function(vx_test_compile_options name)
  # A fixture in an anonymous namespace is local to its batch, as it was to its file.
  # -fPIC: the programs on Qt must be (Qt asks for it), and a precompiled header serves
  # only code of the same kind, so every test program is.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage> -fPIC)
endfunction()

# vx_test(<name> LIBS <targets...> [COST <seconds>] [NO_UNITY])
# One test executable from every .cpp in the calling folder, registered with ctest as one
# test that runs the whole program (one process for all of its cases: starting a
# sanitizer process per case costs more than most cases). Only failures print their
# cases (--gtest_brief), so a failing run names each failing case and its assertion.
# COST is about how long the program runs in the sanitizer build: `ctest -j` starts the
# costliest first (ctest refines it from the times of earlier runs in the build folder).
function(vx_test name)
  cmake_parse_arguments(ARG "NO_UNITY" "COST" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock test_main Threads::Threads)
  vx_test_pch_host(vx_test_pch)
  target_precompile_headers(${name} REUSE_FROM vx_test_pch)
  vx_test_compile_options(${name})
  # Test sources compile in batches (one translation unit for several files), so the
  # inline code of gtest and the standard library is generated once per batch rather
  # than once per file; a program of up to 32 files is one batch (splitting one of 16
  # files in two cost a fifth more). File-local helpers therefore need names unique in
  # their program: a helper that several files share belongs in a header of the folder
  # (or tests/Support).
  # NO_UNITY keeps a program's files apart.
  if(NOT ARG_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 32)
  endif()
  if(NOT ARG_COST)
    set(ARG_COST 1)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES
    COST ${ARG_COST}
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# vx_bench(<name> LIBS <targets...> SOURCES <files...>)
# One benchmark program; the target `benchmarks` builds them all (scripts/bench.sh).
function(vx_bench name)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  if(NOT TARGET benchmarks)
    add_custom_target(benchmarks)
  endif()
  add_dependencies(benchmarks ${name})
endfunction()
