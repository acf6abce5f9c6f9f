/*
 * Describes the model sources and engine types to the record codec, so that they can be read from
 * JSON, written back and described as types. The two record tables list the fields of the sources
 * that carry a payload, and the choice table pairs each engine with its name. The ModelSource
 * codec sits on top: it picks the variant from the tag and leaves the fields to the matching
 * record table. The tables are built at their first use and shared from then on.
 */
#include "src/catalog/model_source.h"

#include <array>

namespace vorsaline::models {

using codec::field;
using codec::Presence;

// The type_identity argument carries no data; it only selects this overload for UrlSource. The
// static table is built once, at the first call, so callers share one table by reference.
const codec::RecordTable<UrlSource>& record_table(std::type_identity<UrlSource>) {
  static const codec::RecordTable<UrlSource> t{
      "UrlSource",
      "",
      [] { return UrlSource{}; },
      {
          field<&UrlSource::url>("url", "", Presence::required),
          field<&UrlSource::sha256>("sha256", "The file's SHA-256 in lower-case hexadecimal; null skips the check.",
                                    Presence::required),
      }};
  return t;
}

const codec::RecordTable<HuggingFaceSource>& record_table(std::type_identity<HuggingFaceSource>) {
  static const codec::RecordTable<HuggingFaceSource> t{
      "HuggingFaceSource",
      "",
      [] { return HuggingFaceSource{}; },
      {
          field<&HuggingFaceSource::repo_id>("repo_id", "", Presence::required),
          field<&HuggingFaceSource::revision>("revision", "", Presence::required),
      }};
  return t;
}

// A new engine needs a row here as well as in the enum, because engine_type_name() looks its name
// up in this table.
const codec::ChoiceTable<EngineType>& choice_table(std::type_identity<EngineType>) {
  static const codec::ChoiceTable<EngineType> t{"EngineType",
                                                "The engine family that loads a model.",
                                                {{"Stenari", EngineType::Stenari},
                                                 {"Parakeet", EngineType::Parakeet},
                                                 {"Moonshine", EngineType::Moonshine},
                                                 {"MoonshineStreaming", EngineType::MoonshineStreaming},
                                                 {"SenseVoice", EngineType::SenseVoice},
                                                 {"GigaAM", EngineType::GigaAM},
                                                 {"Canary", EngineType::Canary},
                                                 {"Cohere", EngineType::Cohere}}};
  return t;
}

}  // namespace vorsaline::models

namespace vorsaline::codec {
namespace {

using models::HuggingFaceSource;
using models::LocalSource;
using models::ModelSource;
using models::UrlSource;

// By the variant's index in ModelSource.
constexpr std::array<std::string_view, 3> kVariantNames = {"Url", "HuggingFace", "Local"};

// Reads the fields through the payload's record table and wraps the result in the variant; a
// failed read passes its error on unchanged.
template <typename Payload>
Result<ModelSource> read_payload(const Json& v) {
  auto payload = read_record<Payload>(v);
  if (!payload) return fail(payload.error());
  return ModelSource(std::move(*payload));
}

}  // namespace

Result<ModelSource> Codec<ModelSource>::read(const Json& v) {
  // Only a one-key object with a non-null value is taken as tag and payload. {"Local": null} falls
  // through to the path for bare names below.
  if (v.is_object() && v.size() == 1 && !v.begin().value().is_null()) {
    const std::string& name = v.begin().key();
    if (name == kVariantNames[0]) return read_payload<UrlSource>(v.begin().value());
    if (name == kVariantNames[1]) return read_payload<HuggingFaceSource>(v.begin().value());
    // "Local" has no fields, so {"Local": {}} is a type error and not an unknown variant.
    if (name == kVariantNames[2]) return fail(invalid_type(v.begin().value(), "unit"));
    return fail(unknown_variant(name, kVariantNames));
  }
  auto name = read_choice_name(v);
  if (!name) return fail(name.error());
  if (*name == kVariantNames[2]) return ModelSource(LocalSource{});
  // The name is known but its fields are absent, as in the bare string "Url"; the error says so
  // instead of calling the variant unknown.
  if (*name == kVariantNames[0] || *name == kVariantNames[1]) return fail(invalid_type(v, "a map holding the fields"));
  return fail(unknown_variant(*name, kVariantNames));
}

// The tag comes from index(), so kVariantNames must keep the order of the alternatives in
// ModelSource. LocalSource matches neither get_if and is written as the bare string "Local", which
// read() accepts.
OrderedJson Codec<ModelSource>::write(const ModelSource& v) {
  std::string name(kVariantNames[v.index()]);
  if (const auto* url = std::get_if<UrlSource>(&v)) return OrderedJson{{name, write_record(*url)}};
  if (const auto* hf = std::get_if<HuggingFaceSource>(&v)) return OrderedJson{{name, write_record(*hf)}};
  return OrderedJson(name);
}

TypeExpr Codec<ModelSource>::describe(TypeCollection& c) {
  return c.reference("ModelSource", [](TypeCollection& inner) {
    TypeDescription d;
    d.doc = "Where a model comes from: the routing key for downloading it and for finding it on disk.";
    d.form = TypeDescription::Form::choice;
    d.variants = {
        {std::string(kVariantNames[0]), "A file at an address.", describe_fields<UrlSource>(inner)},
        {std::string(kVariantNames[1]), "A repository and revision; the file inside it is the model's `filename`.",
         describe_fields<HuggingFaceSource>(inner)},
        {std::string(kVariantNames[2]), "Already on disk.", {}},
    };
    return d;
  });
}

}  // namespace vorsaline::codec
