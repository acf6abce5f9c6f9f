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
    "The builds of ggml's CPU backend, from haswell skylakex icelake alderlake sapphirerapids")

set(variants_dir ${CMAKE_BINARY_DIR}/ggml-cpu-variants)
file(MAKE_DIRECTORY ${variants_dir})
file(CREATE_LINK ${VORSALINE_THIRD_PARTY}/ggml/src/ggml-cpu ${variants_dir}/ggml-cpu SYMBOLIC)
set(lines "")
foreach(tag ${VORSALINE_CPU_VARIANTS})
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
