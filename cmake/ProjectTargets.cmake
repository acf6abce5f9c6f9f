# Compile settings for our own targets, and the helpers that add tests and benchmarks.

add_library(vorsaline_options INTERFACE)
target_compile_options(vorsaline_options INTERFACE
  -Wall -Wextra $<$<BOOL:${VORSALINE_WERROR}>:-Werror>
  # gcc 12 reports std::string concatenation at -O3 as overlapping memcpy (a known false positive).
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>
  # clang 16 has what libstdc++ 12's <expected> needs but still announces the older concepts level,
  # which hides the header; the newer level is announced here.
  $<$<COMPILE_LANG_AND_ID:CXX,Clang>:-D__cpp_concepts=202002L -Wno-macro-redefined>)
if(VORSALINE_SANITIZE)
  target_compile_options(vorsaline_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(vorsaline_options INTERFACE -fsanitize=address,undefined)
endif()
if(VORSALINE_TSAN)
  target_compile_options(vorsaline_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(vorsaline_options INTERFACE -fsanitize=thread)
endif()
# The sanitizer builds link some thirty programs, each from the same large libraries: without the
# functions a program never calls, the builds take gigabytes less of a CI machine's disk.
if(VORSALINE_SANITIZE OR VORSALINE_TSAN)
  target_compile_options(vorsaline_options INTERFACE -ffunction-sections -fdata-sections)
  target_link_options(vorsaline_options INTERFACE -Wl,--gc-sections)
endif()

# Headers that nearly every file of a target includes are parsed once per target instead of once
# per file: nlohmann's JSON alone costs three seconds of each file's compile, gtest two more.
set(VORSALINE_PCH_STD <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <span> <string> <string_view> <thread> <unordered_map> <utility> <variant>
  <vector>)
set(VORSALINE_PCH_BASE ${VORSALINE_PCH_STD} <fmt/format.h> <nlohmann/json.hpp> <spdlog/spdlog.h>)
# vorsaline_precompile(target header ...): the headers in angle brackets, for the target's C++ files.
# gcc 12 drops the #pragma GCC diagnostic lines of a precompiled header. libstdc++'s char_traits.h
# turns three warnings off around its copies with one, so std::string::replace then reports the
# bogus bounds that its own header hides (as -Wstringop-overflow, or with that off as
# -Warray-bounds); the targets with a precompiled header turn off the same three, and the sanitizer
# build checks the same copies at run time.
function(vorsaline_precompile target)
  set(headers)
  foreach(header ${ARGN})
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overflow;-Wno-stringop-overread;-Wno-array-bounds>")
  endif()
endfunction()

# The numpy references that tests start work on small arrays: one BLAS thread each, rather than a
# pool of spinning threads per process on a machine the tests already fill.
set(VORSALINE_TEST_ENVIRONMENT "OPENBLAS_NUM_THREADS=1")
# The sanitizers' run-time options for every test (and the programs the tests start): a report fails
# the test, with the whole stack.
if(VORSALINE_SANITIZE)
  # clang's run time names its stacks through llvm-symbolizer, also in programs the tests start with
  # an empty environment.
  find_program(VORSALINE_SYMBOLIZER NAMES llvm-symbolizer-16 llvm-symbolizer)
  set(symbolizer)
  if(VORSALINE_SYMBOLIZER)
    set(symbolizer ":external_symbolizer_path=${VORSALINE_SYMBOLIZER}")
  endif()
  list(APPEND VORSALINE_TEST_ENVIRONMENT
    "ASAN_OPTIONS=detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:detect_leaks=1${symbolizer}"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endif()
if(VORSALINE_TSAN)
  list(APPEND VORSALINE_TEST_ENVIRONMENT
    "TSAN_OPTIONS=second_deadlock_stack=1:history_size=4:suppressions=${CMAKE_SOURCE_DIR}/tests/sanitizers/tsan.supp")
endif()

# The test executables of each label, so scripts/test builds only what each build runs:
# `--target unit_tests`, desktop_tests, slow_tests, and under ThreadSanitizer threads_tests.
foreach(label unit desktop slow threads)
  add_custom_target(${label}_tests)
endforeach()
add_custom_target(benchmarks)

# vorsaline_unity(target): with VORSALINE_UNITY (on unless turned off) the target's C++ files
# compile in batches of 32 per translation unit, so the code that they share from headers (gtest's,
# JSON's and fmt's templates, and the sanitizers' instrumentation of them) is generated once per
# batch instead of once per file: built side by side on three cores each, what scripts/test builds
# took 2,119 CPU-s against 2,433 file by file in the release preset, 1,047 against 1,578 in debug
# and 640 against 863 in tsan. Batches of 8 and 16 cost the debug build's tests 46% and 27% more
# than 32. The files of a batch share one scope: each test file keeps its helpers in a namespace
# named after its path (tests/onnx/canary/canary_test.cpp: onnx_canary_test), so a new file, which
# moves the files after it into other batches, clashes with none. Our libraries join too: a
# module's log target is declared once in a header of the module, a file with a target of its own
# names it after what it logs (kX11Target), and a helper two files need is declared once, so no two
# files of a library define the same file-local name. Still file by file: the speech engine, whose
# files each name their own log tag kTag, and the platform's Linux implementations, since X11's
# headers define macros (Status, None, Bool) that break the files after them.
function(vorsaline_unity target)
  if(VORSALINE_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 32)
  endif()
endfunction()

# Sources of a library: every .c/.cpp below the given folders, so a new module needs no edit here.
function(vorsaline_glob_sources out)
  set(files)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# vorsaline_add_test(NAME name SOURCES ... [LIBS ...] [LABELS unit|desktop|slow ...] [TIMEOUT s]
#                    [RESOURCE_LOCK name] [PROCESSORS n] [ENVIRONMENT VAR=value ...])
# One GoogleTest executable; each TEST becomes one ctest case carrying the labels. Cases with the
# same RESOURCE_LOCK never run at the same time (e.g. x11_input: keys, focus, clipboard, layout).
# PROCESSORS is how many CPUs each case keeps busy, so that ctest -j never runs more threads than
# there are CPUs (see vorsaline_add_test_folder).
function(vorsaline_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;RESOURCE_LOCK;PROCESSORS" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  vorsaline_unity(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE vorsaline_options vorsaline_test_support ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  list(LENGTH T_SOURCES n_sources)
  if(n_sources GREATER 1)
    vorsaline_precompile(${T_NAME} ${VORSALINE_PCH_BASE} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  foreach(label ${T_LABELS})
    add_dependencies(${label}_tests ${T_NAME})
  endforeach()
  set(properties)
  if(T_RESOURCE_LOCK)
    set(properties RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 1)
  endif()
  list(APPEND properties PROCESSORS ${T_PROCESSORS})
  set(environment ${VORSALINE_TEST_ENVIRONMENT} ${T_ENVIRONMENT})
  if(VORSALINE_SANITIZE OR VORSALINE_TSAN)
    vorsaline_add_suite_tests(${T_NAME} "${T_LABELS}" ${T_TIMEOUT} "${T_RESOURCE_LOCK}" ${T_PROCESSORS}
                              "${environment}")
  else()
    if(environment)
      string(REPLACE ";" "\\;" environment "${environment}")
      list(APPEND properties ENVIRONMENT "${environment}")
    endif()
    gtest_discover_tests(${T_NAME}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ${properties})
  endif()
endfunction()

# One ctest test per GoogleTest suite of the executable (cmake/GTestSuites.cmake says why), listed
# after each link. The time limit is the per-case one times the sanitizers' slow-down.
function(vorsaline_add_suite_tests target labels timeout resource_lock processors environment)
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(params ${dir}/${target}_suites_params.cmake)
  set(tests ${dir}/${target}_suites.cmake)
  math(EXPR timeout "${timeout} * 3")
  file(WRITE ${params}
    "set(OUT [==[${tests}]==])\n"
    "set(NAME ${target})\n"
    "set(WORKING_DIR [==[${CMAKE_BINARY_DIR}]==])\n"
    "set(LABELS [==[${labels}]==])\n"
    "set(TIMEOUT ${timeout})\n"
    "set(ENVIRONMENT [==[${environment}]==])\n"
    "set(LOCK [==[${resource_lock}]==])\n"
    "set(PROCESSORS ${processors})\n")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${target}> -DPARAMS=${params}
            -P ${CMAKE_SOURCE_DIR}/cmake/GTestSuites.cmake
    BYPRODUCTS ${tests}
    VERBATIM)
  set(include_file ${dir}/${target}_suites_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS [==[${tests}]==])\n  include([==[${tests}]==])\n"
    "else()\n  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# vorsaline_add_bench(NAME name SOURCES ... [LIBS ...])
function(vorsaline_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE vorsaline_options ${B_LIBS} benchmark::benchmark)
  add_dependencies(benchmarks ${B_NAME})
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt.
function(vorsaline_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# vorsaline_add_test_folder(PREFIX name [LIBS ...] [DESKTOP_RESOURCE_LOCK name] [PROCESSORS n]
#                           [ENVIRONMENT VAR=value ...] [THREADS path ...])
# Every *_test.cpp below the current folder joins one executable <name>_tests labelled unit;
# *_desktop_test.cpp files join <name>_desktop_tests (label desktop: they need the Xvfb /
# PulseAudio / D-Bus session of tests/desktop-session), *_slow_test.cpp join <name>_slow_tests.
# Under ThreadSanitizer the unit tests below the THREADS paths (folders or files, relative to the
# current folder) also join <name>_thread_tests, labelled threads.
# PROCESSORS: the CPUs each case of these executables keeps busy. ggml's workers spin at every
# step's barrier until the last one arrives, so a graph on two threads that shares its two CPUs
# with another test waits a time slice at each of its hundreds of steps: ctest has to know. ONNX
# Runtime's pools spin between the operators of a run in the same way.
function(vorsaline_add_test_folder)
  cmake_parse_arguments(F "" "PREFIX;DESKTOP_RESOURCE_LOCK;PROCESSORS" "LIBS;ENVIRONMENT;THREADS" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(desktop ${all})
  list(FILTER desktop INCLUDE REGEX "_desktop_test\\.cpp$")
  set(slow ${all})
  list(FILTER slow INCLUDE REGEX "_slow_test\\.cpp$")
  set(unit ${all})
  list(FILTER unit EXCLUDE REGEX "_(desktop|slow)_test\\.cpp$")
  if(unit)
    vorsaline_add_test(NAME ${F_PREFIX}_tests SOURCES ${unit} LIBS ${F_LIBS} LABELS unit PROCESSORS "${F_PROCESSORS}"
                       ENVIRONMENT ${F_ENVIRONMENT})
  endif()
  if(VORSALINE_TSAN AND F_THREADS)
    set(threads)
    foreach(path ${F_THREADS})
      get_filename_component(path ${path} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      foreach(file ${unit})
        if(file STREQUAL path OR file MATCHES "^${path}/")
          list(APPEND threads ${file})
        endif()
      endforeach()
    endforeach()
    vorsaline_add_test(NAME ${F_PREFIX}_thread_tests SOURCES ${threads} LIBS ${F_LIBS} LABELS threads
                       PROCESSORS "${F_PROCESSORS}" ENVIRONMENT ${F_ENVIRONMENT})
  endif()
  if(desktop)
    vorsaline_add_test(NAME ${F_PREFIX}_desktop_tests SOURCES ${desktop} LIBS ${F_LIBS} LABELS desktop
                       RESOURCE_LOCK ${F_DESKTOP_RESOURCE_LOCK} PROCESSORS "${F_PROCESSORS}")
  endif()
  if(slow)
    vorsaline_add_test(NAME ${F_PREFIX}_slow_tests SOURCES ${slow} LIBS ${F_LIBS} LABELS slow TIMEOUT 900
                       PROCESSORS "${F_PROCESSORS}")
  endif()
endfunction()
