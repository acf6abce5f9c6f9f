# Small Whisper models with random weights (GGUF and legacy files of the same weights, F32, F16 and
# Q8_0) and the numpy reference outputs of their graphs: fixture_path("engine/whisper/...").
set(whisper_fixture_dir ${VORSALINE_FIXTURES}/engine/whisper)
set(whisper_fixture_tool ${CMAKE_SOURCE_DIR}/tools/whisper/whisper_test_model.py)
add_custom_command(
  OUTPUT ${whisper_fixture_dir}/f32.gguf ${whisper_fixture_dir}/extra.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${whisper_fixture_dir}
  COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${CMAKE_SOURCE_DIR}/third_party/gguf-py
          ${Python3_EXECUTABLE} ${whisper_fixture_tool} fixtures --out-dir ${whisper_fixture_dir}
  DEPENDS ${whisper_fixture_tool}
  COMMENT "Writing the whisper test models")
add_custom_target(engine_whisper_models ALL DEPENDS ${whisper_fixture_dir}/f32.gguf ${whisper_fixture_dir}/extra.bin)
add_dependencies(engine_tests engine_whisper_models)

# Models a whole run can use: 30 s windows, a short decoder, a byte-level alphabet.
add_custom_command(
  OUTPUT ${whisper_fixture_dir}/run_ml.gguf ${whisper_fixture_dir}/run_en.gguf
  COMMAND ${CMAKE_COMMAND} -E make_directory ${whisper_fixture_dir}
  COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${CMAKE_SOURCE_DIR}/third_party/gguf-py
          ${Python3_EXECUTABLE} ${whisper_fixture_tool} run-fixtures --out-dir ${whisper_fixture_dir}
  DEPENDS ${whisper_fixture_tool}
  COMMENT "Writing the whisper run test models")
add_custom_target(engine_whisper_run_models ALL DEPENDS ${whisper_fixture_dir}/run_ml.gguf ${whisper_fixture_dir}/run_en.gguf)
add_dependencies(engine_tests engine_whisper_run_models)
