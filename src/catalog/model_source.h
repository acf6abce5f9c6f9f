#pragma once
// Where a speech model comes from and which engine loads it: the two facts the catalog states for
// each entry and every model record carries.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "src/base/record_codec.h"

namespace vorsaline::models {

// Where a model comes from: the routing key for downloading it and for finding it on disk.
struct UrlSource {
  std::string url;
  std::optional<std::string> sha256;  // none skips the verification
};
struct HuggingFaceSource {
  std::string repo_id;
  std::string revision;
};
struct LocalSource {};
using ModelSource = std::variant<UrlSource, HuggingFaceSource, LocalSource>;

// The payloads of the two sources that carry one.
const codec::RecordTable<UrlSource>& record_table(std::type_identity<UrlSource>);
const codec::RecordTable<HuggingFaceSource>& record_table(std::type_identity<HuggingFaceSource>);

// Stenari covers every GGUF model of the native engine (it reads the architecture from the file);
// the other seven name the ONNX engine families.
enum class EngineType { Stenari, Parakeet, Moonshine, MoonshineStreaming, SenseVoice, GigaAM, Canary, Cohere };

// Named by the variant's own name, as the page and the settings know it.
const codec::ChoiceTable<EngineType>& choice_table(std::type_identity<EngineType>);

inline std::string_view engine_type_name(EngineType type) { return codec::table_of<EngineType>().name_of(type); }

}  // namespace vorsaline::models

namespace vorsaline::codec {

// Externally tagged by the variant's name: {"Url": {url, sha256}}, {"HuggingFace": {repo_id,
// revision}}, and "Local" (or {"Local": null}).
template <>
struct Codec<models::ModelSource> {
  static Result<models::ModelSource> read(const Json& v);
  static OrderedJson write(const models::ModelSource& v);
  static TypeExpr describe(TypeCollection& c);
};

}  // namespace vorsaline::codec
