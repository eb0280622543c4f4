# Shared build helpers. Every library, test suite and benchmark goes through these, so flags,
# instruction-set variants and test registration stay the same everywhere.

set(BRINDLE_WARNINGS -Wall -Wextra)
# Test code is compiled for a quick build rather than top speed: the code under test keeps the
# build type's optimisation. -Og runs the few optimisations that keep generated code small, so
# the GoogleTest and JSON templates of a test batch compile in about four fifths of the time
# they take at -O1 (-O0 saved little: it emits far more code). g++ 12 reports false
# array-bounds and stringop findings inside std::string at these levels, so those three are off
# for test code only.
set(BRINDLE_TEST_OPTIONS -Og)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND BRINDLE_TEST_OPTIONS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()
# Release code off the per-token path (brindle_library's QUICK, below) is compiled at -Og. Over
# the model runtime, the streaming engine's infrastructure and the hub client, -O1 took 0.77 of
# the CPU time of -O3 and -Og 0.68. -Og leaves small helpers out of line in the loops that run
# once per load or request (weight planning, conversions, parsing), which costs a few percent of
# work that waits on the disk, the network or the user.
set(BRINDLE_QUICK_OPTIONS $<$<CONFIG:Release>:-Og>)
# The model runtime and the model zoos go one step further, to -Og: their cold code parses
# configurations, maps weights and builds each step's graph, whose work is the array library's.
# Their batches compiled in 0.90 of the CPU time of -O1 (14 batches compiled both ways in turn),
# and callgrind counted 0.07 % more instructions for loading a 0.6B model, a 16-token prompt
# and 8 generated tokens (out-of-line std::string and std::vector helpers while loading).
set(BRINDLE_GRAPH_OPTIONS -Og)
# g++ first collects its garbage once its heap passes an eighth of the RAM, at most 128 MB, and
# then each time it doubles. The model zoos' batches allocate over a gigabyte of template
# instances each, and collecting took 4-11 % of their compile time; from 768 MB on, most batches
# never collect, for about 0.2 GB more peak memory in the largest of them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:--param=ggc-min-heapsize=786432>)
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  set(BRINDLE_X86 ON)
else()
  set(BRINDLE_X86 OFF)
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set(BRINDLE_ARM64 ON)
else()
  set(BRINDLE_ARM64 OFF)
endif()

# Release builds stay portable (no -march=native): speed comes from run-time dispatch. Files named
# *_avx2.cpp, *_avx512.cpp and *_neon.cpp are compiled for that instruction set only, and left out
# on machines of another architecture; the caller checks the CPU before calling into them.
function(brindle_filter_isa_sources out)
  set(kept)
  foreach(src IN LISTS ARGN)
    if(src MATCHES "_avx2\\.cpp$")
      if(BRINDLE_X86)
        set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma;-mf16c")
        list(APPEND kept ${src})
      endif()
    elseif(src MATCHES "_avx512\\.cpp$")
      if(BRINDLE_X86)
        set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS
          "-mavx512f;-mavx512bw;-mavx512vl;-mavx512dq;-mavx2;-mfma;-mf16c")
        list(APPEND kept ${src})
      endif()
    elseif(src MATCHES "_neon\\.cpp$")
      if(BRINDLE_ARM64)
        list(APPEND kept ${src})
      endif()
    else()
      list(APPEND kept ${src})
    endif()
  endforeach()
  # The byte dot-product variants (*Vnni_avx2.cpp, *Vnni_avx512.cpp) add the VNNI extension, the
  # bfloat16 ones (*Bf16_avx512.cpp) AVX512_BF16.
  foreach(src IN LISTS kept)
    if(src MATCHES "Vnni_avx2\\.cpp$")
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS -mavxvnni)
    elseif(src MATCHES "Vnni_avx512\\.cpp$")
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS -mavx512vnni)
    elseif(src MATCHES "Bf16_avx512\\.cpp$")
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS -mavx512bf16)
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# Unity builds: the sources of the libraries and test suites are compiled in batches, so the
# shared headers (JSON, the array library, the model and session headers) are parsed, instantiated
# and optimised once per batch instead of once per file. The batches are listed in
# cmake/UnityGroups.cmake, written by scripts/unity-groups, which keeps files whose file-local
# names (anonymous namespaces, `static` helpers, macros) would clash in separate batches and caps
# each batch so that an edited file rebuilds quickly. A source in no batch (a new file, say) is
# compiled on its own; rerun the script to batch it. -DBRINDLE_UNITY=OFF compiles file by file.
option(BRINDLE_UNITY "Compile the sources of libraries and test suites in batches" ON)
# A batch is named after its first file, so regenerating the list leaves the names (and the
# cached objects) of unchanged batches alone.
macro(brindle_unity_group root first)
  string(MAKE_C_IDENTIFIER "${root}/${first}" batch)
  foreach(file ${first} ${ARGN})
    set(BRINDLE_UNITY_OF_${root}/${file} ${batch})
  endforeach()
endmacro()
# Sources that compile stb_image's decoder. On a corrupt file it steps outside what C++ defines
# in two ways that do no harm as the machine runs them: its arithmetic can overflow an int (a JPEG
# block's running DC value times a 16-bit quantization step), and it copies zero bytes to a null
# buffer (a PNG whose first image-data chunk is empty). These sources make the overflow wrap
# (-fwrapv) and keep every null check (-fno-delete-null-pointer-checks, so a copy of zero bytes
# does not let the compiler drop a later test of the same pointer): such a file decodes to wrong
# pixels or to its error, and nothing the compiler may assume away. The fuzz tree's checks of
# these two are off for them for the same reason.
# Source properties belong to a directory: call this where the sources' target is made.
function(brindle_stb_decoder_sources)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -fwrapv -fno-delete-null-pointer-checks)
  if(BRINDLE_FUZZ)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS
                 -fno-sanitize=signed-integer-overflow,nonnull-attribute)
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/UnityGroups.cmake)

function(brindle_unity target)
  if(NOT BRINDLE_UNITY)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  set(batched OFF)
  foreach(src IN LISTS srcs)
    if(src MATCHES "^\\$<") # another target's objects
      continue()
    endif()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    if(DEFINED BRINDLE_UNITY_OF_${rel})
      set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${BRINDLE_UNITY_OF_${rel}})
      set(batched ON)
    endif()
  endforeach()
  if(NOT batched)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # g++ flags a class in one file whose member's type is in another file's anonymous namespace;
  # within a batch every file is an included one, so the warning says nothing there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# brindle_library(<target> [DIRS <dir>...] [EXCLUDE <regex>] [QUICK [HOT <regex>] [LEVEL <option>]]
#                  [COLD <regex> LEVEL <option>] [PUBLIC_LINK ...] [PRIVATE_LINK ...])
# A static library from every .cpp below the given folders (default: the current one), compiled
# in unity batches. The include root is the parent of the current folder, so headers are included
# as "<Folder>/<Sub>/Header.h".
#
# QUICK compiles a Release library at BRINDLE_QUICK_OPTIONS (-O1) instead of -O3: for code off
# the per-token path, whose time goes into the runtime's headers and, at -O3, into inlining and
# unrolling code that runs once per load or per request. Sources matching HOT (a regex on the
# full path, given in place or as one variable of this folder's CMakeLists.txt, which is where
# scripts/unity-groups reads it) keep the Release -O3 in an object library of their own whose
# objects join the library, batched with other hot sources. LEVEL names another Release level
# for the library's cold sources (-Og for the model runtime and zoos, BRINDLE_GRAPH_OPTIONS).
#
# COLD is the other way round, for a library compiled for speed: its sources matching the regex
# (off the per-token path) compile at the Release LEVEL in an object library of their own, batched
# with each other only, whose objects join the library.
#
# PCH_FROM names a library whose precompiled header this one's (cold) batches start from
# instead, saving the compile of a header of their own: its flags must be this library's (g++
# takes a header only into a compile at its optimisation level; an -Og header in an -O3 compile
# crashed g++ 12), and its headers any this library's sources may see.
#
# PCH names headers (as <Folder/Header.h> or <vector>) that most of the library's sources include:
# they are parsed once into a precompiled header that every batch of the library (and of its hot
# part) starts from, instead of once per batch. A batch of four text-zoo models compiled in 0.8 of
# its time with one (9.2 against 11.6 s) and the header itself takes about six seconds, so a part
# of fewer than BRINDLE_PCH_MIN_UNITS compiles does without. Where the sources share less than the
# runtime's headers (the array library, the math engine, the app's views) one did not pay.
# Instruction-set files compile with their own -m flags, which such a header cannot serve.
#
# In a fuzz tree, the libraries named in BRINDLE_FUZZ_UNINSTRUMENTED are built plainly, without
# optimisation or sanitizers: the fuzzers reach them only as support code (buffers, array
# storage), and their instrumented build took a third of the fuzz tree's compile time.
#
# A fuzz tree configured with BRINDLE_FUZZ_REUSE_DIR (the build folder of the main tree, as
# scripts/test does) links that tree's copies of these libraries instead of compiling them again:
# they are plain code either way, and the main tree has just built them.
set(BRINDLE_FUZZ_UNINSTRUMENTED tensor skerrow_compute)
set(BRINDLE_FUZZ_REUSE_DIR "" CACHE PATH
    "A fuzz tree's source of already built uninstrumented libraries (a main build folder)")
function(brindle_library target)
  cmake_parse_arguments(ARG "QUICK" "EXCLUDE;HOT;LEVEL;COLD;PCH_FROM" "DIRS;PUBLIC_LINK;PRIVATE_LINK;PCH" ${ARGN})
  if(BRINDLE_FUZZ AND BRINDLE_FUZZ_REUSE_DIR AND target IN_LIST BRINDLE_FUZZ_UNINSTRUMENTED)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    set(built ${BRINDLE_FUZZ_REUSE_DIR}/${rel}/lib${target}.a)
    if(NOT EXISTS ${built})
      message(FATAL_ERROR "BRINDLE_FUZZ_REUSE_DIR has no ${built}: build the main tree first")
    endif()
    get_filename_component(root ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
    add_library(${target} STATIC IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${built}
      INTERFACE_INCLUDE_DIRECTORIES ${root}
      INTERFACE_LINK_LIBRARIES "${ARG_PUBLIC_LINK};${ARG_PRIVATE_LINK}")
    return()
  endif()
  if(NOT ARG_DIRS)
    set(ARG_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(srcs)
  foreach(d IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.c)
    list(APPEND srcs ${found})
  endforeach()
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  brindle_filter_isa_sources(srcs ${srcs})
  if(NOT srcs)
    return() # nothing written yet
  endif()
  get_filename_component(root ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  # A fuzz tree has one level for everything (and prunes the sources it does not reach).
  if(BRINDLE_FUZZ)
    set(ARG_QUICK OFF)
    set(ARG_COLD "")
  endif()
  set(cold)
  if(ARG_COLD)
    set(cold ${srcs})
    list(FILTER cold INCLUDE REGEX "${ARG_COLD}")
    list(FILTER srcs EXCLUDE REGEX "${ARG_COLD}")
  endif()
  set(hot)
  if(ARG_QUICK AND ARG_HOT)
    set(hot ${srcs})
    list(FILTER hot INCLUDE REGEX "${ARG_HOT}")
    # A batch is one compile at one level. scripts/unity-groups reads HOT and batches hot files
    # with hot ones only; should a batch still mix the two (a HOT pattern changed since), its
    # cold files come along at -O3 rather than parse the same headers once more.
    set(hotBatches)
    foreach(src IN LISTS hot)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
      if(BRINDLE_UNITY AND DEFINED BRINDLE_UNITY_OF_${rel})
        list(APPEND hotBatches ${BRINDLE_UNITY_OF_${rel}})
      endif()
    endforeach()
    set(cold)  # (a QUICK library has no COLD sources)
    foreach(src IN LISTS srcs)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
      if(src MATCHES "${ARG_HOT}")
        continue()
      elseif(DEFINED BRINDLE_UNITY_OF_${rel} AND BRINDLE_UNITY_OF_${rel} IN_LIST hotBatches)
        list(APPEND hot ${src})
      else()
        list(APPEND cold ${src})
      endif()
    endforeach()
    set(srcs ${cold})
  endif()
  if(hot)
    add_library(${target}_hot OBJECT ${hot})
    target_include_directories(${target}_hot PUBLIC ${root})
    target_compile_options(${target}_hot PRIVATE ${BRINDLE_WARNINGS})
    target_link_libraries(${target}_hot PRIVATE ${ARG_PUBLIC_LINK} ${ARG_PRIVATE_LINK})
    brindle_unity(${target}_hot)
    list(APPEND srcs $<TARGET_OBJECTS:${target}_hot>)
  endif()
  if(ARG_COLD AND cold)
    add_library(${target}_cold OBJECT ${cold})
    target_include_directories(${target}_cold PUBLIC ${root})
    target_compile_options(${target}_cold PRIVATE ${BRINDLE_WARNINGS} $<$<CONFIG:Release>:${ARG_LEVEL}>)
    target_link_libraries(${target}_cold PRIVATE ${ARG_PUBLIC_LINK} ${ARG_PRIVATE_LINK})
    brindle_unity(${target}_cold)
    list(APPEND srcs $<TARGET_OBJECTS:${target}_cold>)
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${root})
  target_compile_options(${target} PRIVATE ${BRINDLE_WARNINGS})
  if(ARG_QUICK AND ARG_LEVEL)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:${ARG_LEVEL}>)
  elseif(ARG_QUICK)
    target_compile_options(${target} PRIVATE ${BRINDLE_QUICK_OPTIONS})
  endif()
  brindle_unity(${target})
  if(BRINDLE_FUZZ AND target IN_LIST BRINDLE_FUZZ_UNINSTRUMENTED)
    target_compile_options(${target} PRIVATE -O0 -g0 -fno-sanitize=all)
  endif()
  if(ARG_PCH AND NOT BRINDLE_FUZZ AND NOT BRINDLE_NO_LIBRARY_PCH)
    brindle_library_pch(${target} ${ARG_PCH})
    if(hot)
      brindle_library_pch(${target}_hot ${ARG_PCH})
    endif()
  elseif(ARG_PCH_FROM AND NOT BRINDLE_FUZZ AND NOT BRINDLE_NO_LIBRARY_PCH)
    target_precompile_headers(${target} REUSE_FROM ${ARG_PCH_FROM})
  endif()
  if(ARG_PUBLIC_LINK)
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LINK})
  endif()
  if(ARG_PRIVATE_LINK)
    target_link_libraries(${target} PRIVATE ${ARG_PRIVATE_LINK})
  endif()
endfunction()

option(BRINDLE_NO_LIBRARY_PCH "Compile the libraries without their precompiled headers (to measure what they save)" OFF)
set(BRINDLE_PCH_MIN_UNITS 4)
# The standard headers nearly every source of the libraries reaches, directly or through ours.
set(BRINDLE_PCH_STD <algorithm> <cmath> <cstdint> <cstring> <functional> <limits> <map> <memory>
    <mutex> <optional> <set> <stdexcept> <string> <string_view> <unordered_map> <vector>)
function(brindle_library_pch target)
  get_target_property(srcs ${target} SOURCES)
  set(units)
  foreach(src IN LISTS srcs)
    if(src MATCHES "^\\$<")
      continue()
    elseif(src MATCHES "_(avx2|avx512|neon)\\.cpp$")
      set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      continue()
    endif()
    get_source_file_property(group ${src} UNITY_GROUP)
    if(BRINDLE_UNITY AND group)
      list(APPEND units ${group})
    else()
      list(APPEND units ${src})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES units)
  list(LENGTH units count)
  if(count GREATER_EQUAL BRINDLE_PCH_MIN_UNITS)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# brindle_links_qt(<out> <libs...>): whether any of the libraries links Qt, itself or through the
# libraries it links publicly.
function(brindle_links_qt out)
  set(todo ${ARGN})
  set(seen)
  set(found OFF)
  while(todo)
    list(POP_FRONT todo lib)
    if(lib IN_LIST seen OR lib MATCHES "^\\$<")
      continue()
    endif()
    list(APPEND seen ${lib})
    if(lib MATCHES "^Qt[56]?::")
      set(found ON)
      break()
    endif()
    if(TARGET ${lib})
      get_target_property(links ${lib} INTERFACE_LINK_LIBRARIES)
      if(links)
        list(APPEND todo ${links})
      endif()
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# brindle_test_suite(<name> LINK <libs...> [LABEL <label>] [HUB_TESTS <gtest pattern>]): one
# GoogleTest executable <name>_tests from every .cpp in the current folder (and its subfolders),
# compiled in unity batches, each test registered with CTest under the label <name> (or LABEL).
# The tests HUB_TESTS names reach the model hub: they run together as one CTest test,
# <name>_hub, labelled "hub". Tests find fixtures through BRINDLE_SOURCE_DIR and scratch space
# through BRINDLE_BINARY_DIR.
function(brindle_test_suite name)
  cmake_parse_arguments(ARG "" "TIMEOUT;LABEL;HUB_TESTS" "LINK" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL ${name})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  brindle_filter_isa_sources(srcs ${srcs})
  if(NOT srcs)
    return()
  endif()
  foreach(lib IN LISTS ARG_LINK)
    if(NOT lib MATCHES "::" AND NOT TARGET ${lib})
      message(FATAL_ERROR "Test suite ${name} links ${lib}, which has no sources")
    endif()
  endforeach()
  add_executable(${name}_tests ${srcs})
  target_compile_options(${name}_tests PRIVATE ${BRINDLE_WARNINGS} ${BRINDLE_TEST_OPTIONS})
  brindle_unity(${name}_tests)
  # Test files spend most of their compile time in the GoogleTest and JSON headers: every batch
  # takes them from a precompiled header. BrindleTestPaths.h (the folders a test uses, below)
  # comes first in every test file, through the precompiled header (which must be the first
  # thing a file includes).
  target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/Tests/Support)
  if(NOT BRINDLE_NO_TEST_PCH)
    # One precompiled header serves every suite: its headers and flags are the same in all of
    # them, and each suite took as long to build its own as to compile one of its batches. g++
    # takes a precompiled header only into a compile with the same code-model flags, and Qt asks
    # for -fPIC where the other executables have -fPIE: the suites over Qt share a second one.
    brindle_links_qt(qt ${ARG_LINK})
    if(qt)
      set(pch brindle_test_pch_pic)
    else()
      set(pch brindle_test_pch)
    endif()
    if(NOT TARGET ${pch})
      file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/${pch}.cpp CONTENT "// the test suites' precompiled header\n")
      add_library(${pch} OBJECT ${CMAKE_BINARY_DIR}/${pch}.cpp)
      if(qt)
        set_target_properties(${pch} PROPERTIES POSITION_INDEPENDENT_CODE ON)
      else()
        set_target_properties(${pch} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
        target_compile_options(${pch} PRIVATE -fPIE)
      endif()
      target_compile_options(${pch} PRIVATE ${BRINDLE_WARNINGS} ${BRINDLE_TEST_OPTIONS})
      target_include_directories(${pch} PRIVATE ${CMAKE_SOURCE_DIR}/Tests/Support)
      target_link_libraries(${pch} PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
      target_precompile_headers(${pch} PRIVATE <BrindleTestPaths.h>
        <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
        <algorithm> <filesystem> <functional> <map> <memory> <optional> <string> <vector>)
    endif()
    target_precompile_headers(${name}_tests REUSE_FROM ${pch})
  else()
    target_compile_options(${name}_tests PRIVATE "SHELL:-include BrindleTestPaths.h")
  endif()
  target_link_libraries(${name}_tests PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  # The folders reach the tests through a small generated object rather than the command line,
  # which would make every test object differ between clones (and miss the compiler cache).
  if(NOT TARGET brindle_test_paths)
    foreach(dir SOURCE BINARY)
      string(REGEX REPLACE "([\\\"])" "\\\\\\1" ${dir}_literal "${CMAKE_${dir}_DIR}")
    endforeach()
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/brindle_test_paths.cpp CONTENT
      "extern \"C\" const char brindleTestSourceDir[] = \"@SOURCE_literal@\";\nextern \"C\" const char brindleTestBinaryDir[] = \"@BINARY_literal@\";\n"
      @ONLY)
    add_library(brindle_test_paths STATIC ${CMAKE_BINARY_DIR}/brindle_test_paths.cpp)
  endif()
  target_link_libraries(${name}_tests PRIVATE brindle_test_paths)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # Each test runs as its own process. OpenBLAS starts a thread for every core as it loads, and
  # they spin on sched_yield before sleeping, though most tests never call it; with one thread at
  # load it starts the rest when the array library first asks for them (openblas_set_num_threads
  # before each product), so tests that use it still run it threaded. After each product its
  # threads would spin for about 2^28 cycles; CTest runs several tests at once on every core, so
  # they go to sleep at once instead (OPENBLAS_THREAD_TIMEOUT is that count's power of two).
  set(filter)
  if(ARG_HUB_TESTS)
    set(filter TEST_FILTER "-${ARG_HUB_TESTS}")
    add_test(NAME ${name}_hub COMMAND ${name}_tests --gtest_filter=${ARG_HUB_TESTS})
    set_tests_properties(${name}_hub PROPERTIES LABELS hub TIMEOUT 900
      ENVIRONMENT OPENBLAS_NUM_THREADS=1 ENVIRONMENT_MODIFICATION OPENBLAS_THREAD_TIMEOUT=set:4)
  endif()
  gtest_discover_tests(${name}_tests
    DISCOVERY_TIMEOUT 120 ${filter}
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${ARG_LABEL}
      # (one variable in each property: a list would not survive the discovery script)
      ENVIRONMENT OPENBLAS_NUM_THREADS=1 ENVIRONMENT_MODIFICATION OPENBLAS_THREAD_TIMEOUT=set:4)
endfunction()

# brindle_benchmark(<executable> SOURCES <files...> LINK <libs...>)
function(brindle_benchmark exe)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  brindle_filter_isa_sources(srcs ${ARG_SOURCES})
  add_executable(${exe} ${srcs})
  target_compile_options(${exe} PRIVATE ${BRINDLE_WARNINGS})
  target_link_libraries(${exe} PRIVATE ${ARG_LINK} benchmark::benchmark)
  set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  brindle_use_mimalloc(${exe})
endfunction()

# brindle_use_mimalloc(<executable>): links mimalloc ahead of the C library, so it serves every
# malloc and operator new of the program. A decode step builds and drops thousands of small graph
# objects (nodes, shapes, input lists) on several threads; mimalloc's per-thread pages serve them
# faster than glibc's arenas and keep the nodes of one step close together in memory. Left out
# when the package is missing, and in the sanitizer trees (the sanitizers bring their own).
function(brindle_use_mimalloc exe)
  if(TARGET mimalloc AND NOT BRINDLE_FUZZ AND NOT BRINDLE_TSAN)
    target_link_libraries(${exe} PRIVATE mimalloc)
    target_sources(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/MimallocOptions.cpp)
  endif()
endfunction()

# brindle_fuzzer(<name> SOURCES <files...> LINK <libs...> [SECONDS n] [SEEDS dir]): a libFuzzer
# target, built only in a BRINDLE_FUZZ tree (clang with address and undefined-behaviour
# sanitizers), registered with CTest as a short run. SEEDS (default: corpus/<name> next to the
# CMakeLists.txt, when present) is the corpus kept in the tree; inputs that once crashed the target
# live in regressions/<name> and are replayed by the test <name>-regressions. scripts/fuzz reads
# the list of targets with their folders from fuzzers.txt in the build folder.
function(brindle_fuzzer name)
  cmake_parse_arguments(ARG "" "SECONDS;SEEDS" "SOURCES;LINK" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  if(NOT ARG_SEEDS AND IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    set(ARG_SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  endif()
  set(regressions ${CMAKE_CURRENT_SOURCE_DIR}/regressions/${name})
  add_executable(${name} ${ARG_SOURCES})
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(src ${src} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY BRINDLE_FUZZ_ENTRIES ${src})
  endforeach()
  target_link_libraries(${name} PRIVATE ${ARG_LINK})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_BINARY_DIR}/corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  set(seeds)
  if(ARG_SEEDS)
    set(seeds ${ARG_SEEDS})
  endif()
  # New allocations filled with 0xFF (as scripts/fuzz does): a read of memory nobody wrote shows
  # on a fresh heap too.
  set(fill "ASAN_OPTIONS=max_malloc_fill_size=1048576:malloc_fill_byte=255")
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${ARG_SECONDS} -rss_limit_mb=2048
           -timeout=10 ${corpus} ${seeds})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 ENVIRONMENT "${fill}")
  file(GLOB found ${regressions}/*)
  if(found)
    add_test(NAME ${name}-regressions COMMAND ${name} -runs=0 -rss_limit_mb=2048 -timeout=30 ${regressions})
    set_tests_properties(${name}-regressions PROPERTIES TIMEOUT 300 ENVIRONMENT "${fill}")
  endif()
  set_property(GLOBAL APPEND PROPERTY BRINDLE_FUZZ_MANIFEST
               "${name}|$<TARGET_FILE:${name}>|${corpus}|${seeds}|${regressions}")
  add_dependencies(fuzzers ${name})
endfunction()

# Writes fuzzers.txt: one line per target, "name|binary|build corpus|tree corpus|regressions".
function(brindle_fuzz_manifest)
  get_property(lines GLOBAL PROPERTY BRINDLE_FUZZ_MANIFEST)
  list(JOIN lines "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.txt CONTENT "${text}\n")
endfunction()

if(BRINDLE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "BRINDLE_FUZZ needs clang (CXX=clang++)")
  endif()
  # Line tables are all a sanitizer report needs for its stack; full debug information made
  # the instrumented objects a third slower to compile. Without optimisation the tree builds
  # in under 60 % of the CPU time it took at -O1; the fuzzers, which run for a fixed time,
  # get through about half as many inputs (a quarter in the parsers heaviest on the standard
  # library). Unoptimised, the null and alignment checks wrap every member access and made up
  # over half of the instrumented code: a null pointer that is followed still stops the run
  # through the address sanitizer's fault report, and x86 reads unaligned data as it is.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=null,alignment
                      -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link
                      -gline-tables-only -O0)
  add_link_options(-fsanitize=address,undefined)
  enable_testing()
  add_custom_target(fuzzers)
endif()

# A fuzz tree compiles only the sources of the large libraries in BRINDLE_FUZZ_PRUNED that its
# fuzzers can reach: starting from the fuzzers' own sources, every project header included
# (transitively) brings in the sources of its folder named after it (Foo.h: Foo.cpp,
# FooPrefill.cpp, ...) or defining its members (Foo::). The rest of these libraries is never linked
# into a fuzzer, so compiling it under the sanitizers was wasted. A definition the scan misses (a
# free function in a source named unlike its header) shows up as a link error: name that source in
# the fuzzer's SOURCES, or leave its library out of the list. Libraries that define free functions
# apart from their headers (the array library, the math engine) stay whole.
set(BRINDLE_FUZZ_PRUNED skerrow skerrow_repack_core)
set(BRINDLE_INCLUDE_ROOTS ${CMAKE_SOURCE_DIR}/Libraries ${CMAKE_SOURCE_DIR}/Skerrow/Sources
    ${CMAKE_SOURCE_DIR}/Vandrel/Sources ${CMAKE_SOURCE_DIR}/Brindle ${CMAKE_SOURCE_DIR})
function(brindle_fuzz_prune)
  get_property(todo GLOBAL PROPERTY BRINDLE_FUZZ_ENTRIES)
  # Index the library sources by folder and by the classes whose members they define.
  set(libs)
  foreach(lib IN LISTS BRINDLE_FUZZ_PRUNED)
    if(TARGET ${lib})
      list(APPEND libs ${lib})
    endif()
  endforeach()
  foreach(lib IN LISTS libs)
    get_target_property(srcs ${lib} SOURCES)
    foreach(src IN LISTS srcs)
      get_filename_component(dir ${src} DIRECTORY)
      list(APPEND in_dir_${dir} ${src})
      file(STRINGS ${src} lines REGEX "^[A-Za-z_].*[A-Za-z0-9_]::~?[A-Za-z_][A-Za-z0-9_]*\\(")
      string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*::~?[A-Za-z_][A-Za-z0-9_]*\\(" defined "${lines}")
      list(TRANSFORM defined REPLACE "::.*" "")
      list(REMOVE_DUPLICATES defined)
      foreach(class IN LISTS defined)
        list(APPEND members_${dir}/${class} ${src})
      endforeach()
    endforeach()
  endforeach()
  set(seen)
  while(todo)
    list(POP_FRONT todo file)
    if(file IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${file})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    get_filename_component(here ${file} DIRECTORY)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" name "${line}")
      foreach(base ${here} ${BRINDLE_INCLUDE_ROOTS})
        if(EXISTS ${base}/${name} AND NOT IS_DIRECTORY ${base}/${name})
          get_filename_component(header ${base}/${name} ABSOLUTE)
          if(NOT header IN_LIST seen)
            list(APPEND todo ${header})
            get_filename_component(dir ${header} DIRECTORY)
            get_filename_component(stem ${header} NAME_WE)
            foreach(src IN LISTS in_dir_${dir})
              get_filename_component(src_name ${src} NAME)
              if(src_name MATCHES "^${stem}[A-Za-z0-9_+]*\\.(cpp|c)$")
                list(APPEND todo ${src})
              endif()
            endforeach()
            list(APPEND todo ${members_${dir}/${stem}})
          endif()
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(empty ${CMAKE_BINARY_DIR}/brindle_fuzz_empty.cpp)
  file(CONFIGURE OUTPUT ${empty} CONTENT "// A library none of whose sources a fuzzer reaches.\n")
  foreach(lib IN LISTS libs)
    get_target_property(srcs ${lib} SOURCES)
    set(kept)
    foreach(src IN LISTS srcs)
      if(src IN_LIST seen)
        list(APPEND kept ${src})
      endif()
    endforeach()
    if(NOT kept)
      set(kept ${empty})
    endif()
    set_property(TARGET ${lib} PROPERTY SOURCES ${kept})
  endforeach()
endfunction()
