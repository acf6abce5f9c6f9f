// Rewrites every ONNX file of a folder in ONNX Runtime's own ORT format ("x.onnx" becomes
// "x.ort"; the ONNX file is removed), as the runtime saves a model it has loaded.
//   ort_format DIR
#include <cstdio>
#include <filesystem>
#include <vector>

#include <onnxruntime_cxx_api.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ort_format DIR\n");
    return 2;
  }
  namespace fs = std::filesystem;
  std::vector<fs::path> models;
  for (const auto& e : fs::directory_iterator(argv[1]))
    if (e.path().extension() == ".onnx") models.push_back(e.path());
  try {
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "ort_format");
    for (const auto& model : models) {
      auto target = fs::path(model).replace_extension(".ort");
      Ort::SessionOptions options;
      options.SetGraphOptimizationLevel(ORT_ENABLE_BASIC);
      options.AddConfigEntry("session.save_model_format", "ORT");
      options.SetOptimizedModelFilePath(target.c_str());
      Ort::Session session(env, model.c_str(), options);
      fs::remove(model);
    }
  } catch (const Ort::Exception& e) {
    std::fprintf(stderr, "ort_format: %s\n", e.what());
    return 1;
  }
  return 0;
}
