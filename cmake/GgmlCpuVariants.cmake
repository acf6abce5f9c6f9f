# ggml's CPU backend built several times side by side, one loadable module per instruction-set level,
# so that one portable build runs AVX-512 or AMX code where the CPU has it: the engine loads the best
# module the CPU supports when it starts. ggml builds such variants only all at once (fourteen for
# x86, ten minutes on two cores); its own variant function builds the few we list, from a folder in
# the build tree that links to ggml's CPU sources.
set(cpu_features_haswell SSE42 AVX F16C FMA AVX2 BMI2)
set(cpu_features_skylakex ${cpu_features_haswell} AVX512)
set(cpu_features_icelake ${cpu_features_skylakex} AVX512_VBMI AVX512_VNNI)
set(cpu_features_alderlake ${cpu_features_haswell} AVX_VNNI)
set(cpu_features_sapphirerapids ${cpu_features_icelake} AVX512_BF16 AMX_TILE AMX_INT8)
# The sanitizer and fuzzing presets build the AVX2 one alone (haswell, the lowest the program runs on).
set(VORSALINE_CPU_VARIANTS "haswell;skylakex;icelake;alderlake;sapphirerapids" CACHE STRING
    "The builds of ggml's CPU backend, from haswell skylakex icelake alderlake sapphirerapids, or \"native\"")

# "native": only the build the engine would load on this machine, the one with the most features
# that this CPU and its kernel offer (/proc/cpuinfo), for a build whose program runs only here:
# scripts/test, where the other four took about 290 CPU-s of its release build and never ran.
set(cpu_flags_SSE42 sse4_2)
set(cpu_flags_AVX avx)
set(cpu_flags_F16C f16c)
set(cpu_flags_FMA fma)
set(cpu_flags_AVX2 avx2)
set(cpu_flags_BMI2 bmi2)
set(cpu_flags_AVX512 avx512f avx512cd avx512vl avx512dq avx512bw)
set(cpu_flags_AVX512_VBMI avx512vbmi)
set(cpu_flags_AVX512_VNNI avx512_vnni)
set(cpu_flags_AVX_VNNI avx_vnni)
set(cpu_flags_AVX512_BF16 avx512_bf16)
set(cpu_flags_AMX_TILE amx_tile)
set(cpu_flags_AMX_INT8 amx_int8)
if(VORSALINE_CPU_VARIANTS STREQUAL "native")
  file(STRINGS /proc/cpuinfo flags_line REGEX "^flags[ \t]*:" LIMIT_COUNT 1)
  string(REGEX REPLACE "^flags[ \t]*:" "" flags_line "${flags_line}")
  separate_arguments(cpu_flags UNIX_COMMAND "${flags_line}")
  set(cpu_variants "")
  # Best first: each AVX-512 build outscores alderlake in ggml's choice.
  foreach(tag sapphirerapids icelake skylakex alderlake haswell)
    set(runs ON)
    foreach(feature ${cpu_features_${tag}})
      foreach(flag ${cpu_flags_${feature}})
        if(NOT flag IN_LIST cpu_flags)
          set(runs OFF)
        endif()
      endforeach()
    endforeach()
    if(runs)
      set(cpu_variants ${tag})
      break()
    endif()
  endforeach()
  if(NOT cpu_variants)
    message(FATAL_ERROR "VORSALINE_CPU_VARIANTS=native: this CPU has no AVX2, which the lowest build (haswell) needs")
  endif()
  message(STATUS "ggml's CPU backend for this CPU: ${cpu_variants}")
else()
  set(cpu_variants ${VORSALINE_CPU_VARIANTS})
endif()
# The engine loads every module beside the program: one that this build no longer makes would be
# an old build of ggml's CPU backend beside the new base library.
file(GLOB built_modules ${CMAKE_BINARY_DIR}/bin/libggml-cpu-*.so)
foreach(module ${built_modules})
  string(REGEX REPLACE ".*/libggml-cpu-(.*)\\.so$" "\\1" tag "${module}")
  if(NOT tag IN_LIST cpu_variants)
    file(REMOVE ${module})
  endif()
endforeach()

set(variants_dir ${CMAKE_BINARY_DIR}/ggml-cpu-variants)
file(MAKE_DIRECTORY ${variants_dir})
file(CREATE_LINK ${VORSALINE_THIRD_PARTY}/ggml/src/ggml-cpu ${variants_dir}/ggml-cpu SYMBOLIC)
set(lines "")
foreach(tag ${cpu_variants})
  if(NOT DEFINED cpu_features_${tag})
    message(FATAL_ERROR "VORSALINE_CPU_VARIANTS: unknown CPU backend build \"${tag}\"")
  endif()
  list(JOIN cpu_features_${tag} " " features)
  string(APPEND lines "ggml_add_cpu_backend_variant(${tag} ${features})\n"
                      "target_include_directories(ggml-cpu-${tag} PRIVATE \${ggml_src})\n"
                      "target_include_directories(ggml-cpu-${tag}-feats PRIVATE \${ggml_src} \${ggml_src}/../include)\n")
endforeach()
file(WRITE ${variants_dir}/CMakeLists.txt.new
  "# Written by cmake/GgmlCpuVariants.cmake.\n"
  "set(ggml_src ${VORSALINE_THIRD_PARTY}/ggml/src)\n"
  "set(GGML_SYSTEM_ARCH x86)\n"
  "set(GGML_VERSION ${GGML_VERSION_FOR_VARIANTS})\n"
  "set(GGML_VERSION_MAJOR 0)\n"
  "# The definitions and options ggml's source folder gives everything built in it.\n"
  "get_directory_property(ggml_definitions DIRECTORY \${ggml_src} COMPILE_DEFINITIONS)\n"
  "get_directory_property(ggml_options DIRECTORY \${ggml_src} COMPILE_OPTIONS)\n"
  "set_directory_properties(PROPERTIES COMPILE_DEFINITIONS \"\${ggml_definitions}\" COMPILE_OPTIONS \"\${ggml_options}\")\n"
  "# ggml's CMakeLists of the CPU backend only defines the variant functions.\n"
  "include(\${ggml_src}/ggml-cpu/CMakeLists.txt)\n"
  "${lines}")
file(COPY_FILE ${variants_dir}/CMakeLists.txt.new ${variants_dir}/CMakeLists.txt ONLY_IF_DIFFERENT)
add_subdirectory(${variants_dir} ${CMAKE_BINARY_DIR}/ggml-cpu-variants-build)
