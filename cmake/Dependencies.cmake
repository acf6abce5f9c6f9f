# Every outside library the build uses, found in one place.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(OPENCC REQUIRED IMPORTED_TARGET opencc)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(X11LIBS REQUIRED IMPORTED_TARGET x11 xi xtst xkbcommon)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)

set(VORSALINE_THIRD_PARTY ${CMAKE_SOURCE_DIR}/third_party)
if(NOT EXISTS ${VORSALINE_THIRD_PARTY}/ggml/CMakeLists.txt OR NOT EXISTS ${VORSALINE_THIRD_PARTY}/onnxruntime/.ok)
  message(FATAL_ERROR "third_party/ is incomplete: run scripts/bootstrap first")
endif()

# ggml, shared, with its CPU backend as loadable modules (cmake/GgmlCpuVariants.cmake); third-party
# warnings are not ours to fix.
set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(BUILD_SHARED_LIBS ON)
set(GGML_BACKEND_DL ON CACHE BOOL "" FORCE)
set(GGML_CPU OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
# ggml's own thread pool rather than OpenMP: on a loaded machine OpenMP's waits made a take of the
# bundled model at 8 threads take seconds where the pool takes milliseconds (bench/engine_load).
set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
# ggml's tiled matrix products (llamafile's sgemm) for F32, F16 and Q8_0 weights over two or more
# columns: a Whisper encoder window ran 20-35 % faster and a 5 s Parakeet take 15 % than on ggml's
# row-by-row dot products (bench/engine_whisper, bench/parakeet). Each output is still one sum in
# one order whatever the thread count.
set(GGML_LLAMAFILE ON CACHE BOOL "" FORCE)
# Under ThreadSanitizer ggml is built with the sanitizer, so every hand-over between the threads of
# its pool is seen.
if(VORSALINE_TSAN)
  set(GGML_SANITIZE_THREAD ON CACHE BOOL "" FORCE)
endif()
add_subdirectory(${VORSALINE_THIRD_PARTY}/ggml ${CMAKE_BINARY_DIR}/ggml EXCLUDE_FROM_ALL)
set(GGML_VERSION_FOR_VARIANTS 0.29.0)
include(${CMAKE_CURRENT_LIST_DIR}/GgmlCpuVariants.cmake)
unset(BUILD_SHARED_LIBS)
# ggml is not ours to sanitize or step through: in the unoptimised sanitizer build it is still
# optimised, so the engine's tests compute their graphs at speed.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  foreach(target ggml ggml-base)
    target_compile_options(${target} PRIVATE -O2)
  endforeach()
  foreach(variant ${cpu_variants})
    target_compile_options(ggml-cpu-${variant} PRIVATE -O2)
    target_compile_options(ggml-cpu-${variant}-feats PRIVATE -O2)
  endforeach()
endif()

add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION ${VORSALINE_THIRD_PARTY}/onnxruntime/lib/libonnxruntime.so.1
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES ${VORSALINE_THIRD_PARTY}/onnxruntime/include)

if(VORSALINE_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VORSALINE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
# Tools use Debian's interpreter (with its numpy, onnx and torch), not another one on PATH.
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "")
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# CLD2 (language identification of transcripts): Debian ships no pkg-config file for it.
find_path(CLD2_INCLUDE_DIR cld2/public/compact_lang_det.h REQUIRED)
find_library(CLD2_LIBRARY NAMES cld2 REQUIRED)
add_library(cld2 UNKNOWN IMPORTED)
set_target_properties(cld2 PROPERTIES IMPORTED_LOCATION ${CLD2_LIBRARY} INTERFACE_INCLUDE_DIRECTORIES ${CLD2_INCLUDE_DIR})
