/*
 * Sends one recorded take to a speech service and turns the JSON reply into a transcript or an
 * error text. transcribe decides once, from the model name, whether speakers are to be labelled,
 * and that choice shapes the form: answer format, speaker samples and prompt. It then makes a
 * single blocking exchange and hands status, body and key to read_answer, which picks the
 * transcript or the most telling error. The trimmed key serves twice, in the Authorization header
 * and as the text to blank out of quoted provider messages.
 */
#include "src/cloud_transcription.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "src/base/base64.h"
#include "src/base/json_util.h"
#include "src/base/text.h"
#include "src/http_client.h"

namespace vorsaline::cloud_transcription {
namespace {

// Remote text quoted in an error goes to logs, events and the window.
constexpr std::size_t kEchoBytes = 1024;
// Segment times beyond this are not a take's; clamping keeps the conversion defined.
constexpr double kMaxSeconds = 1'000'000.0;

// The model name is the sole sign of a diarizing model, matched in any case: "X-Diarize-2" counts.
// A translation is never diarized, whatever its model.
bool is_diarized(const CloudRequest& r) {
  if (r.translate) return false;
  std::string lower = r.model;
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("diarize") != std::string::npos;
}

// A diarized form carries the known speakers and no prompt; any other form carries the prompt and
// no speakers. The language is left out when translating or when it is empty.
std::vector<http::FormPart> build_form(const CloudRequest& r, bool diarized) {
  std::vector<http::FormPart> form;
  form.push_back({"model", r.model, std::nullopt, std::nullopt});
  form.push_back({"response_format", diarized ? "diarized_json" : "json", std::nullopt, std::nullopt});
  form.push_back({"file", r.audio, "audio.wav", "audio/wav"});
  if (!r.translate && r.language && !r.language->empty())
    form.push_back({"language", *r.language, std::nullopt, std::nullopt});
  if (diarized) {
    form.push_back({"chunking_strategy", "auto", std::nullopt, std::nullopt});
    // Name and reference are pushed as a pair, so the nth name stands beside the nth sample; keep
    // both in the same loop.
    for (const auto& speaker : r.known_speakers) {
      form.push_back({"known_speaker_names[]", speaker.name, std::nullopt, std::nullopt});
      form.push_back({"known_speaker_references[]", "data:audio/wav;base64," + base64_encode(speaker.reference),
                      std::nullopt, std::nullopt});
    }
  } else if (r.prompt && !is_unicode_blank(*r.prompt)) {
    form.push_back({"prompt", *r.prompt, std::nullopt, std::nullopt});
  }
  return form;
}

// Trailing slashes go first so the join has exactly one: a base ending in "/v1//" gives
// "/v1/audio/transcriptions".
std::string endpoint(const CloudRequest& r) {
  std::string_view base = r.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}/{}", base, r.translate ? "audio/translations" : "audio/transcriptions");
}

// Seconds to milliseconds, rounded: 1.25 gives 1250, -0.5 gives 0, and a missing or non-numeric
// value gives 0.
std::uint64_t to_ms(const Json& value) {
  if (!value.is_number()) return 0;
  double seconds = value.get<double>();
  // Tested before the clamp, which would let NaN through to llround, where the result is
  // unspecified.
  if (std::isnan(seconds)) return 0;
  seconds = std::clamp(seconds, 0.0, kMaxSeconds);
  return static_cast<std::uint64_t>(std::llround(seconds * 1000.0));
}

// An answer of another shape gives an empty list, not an error; read_answer then relies on "text"
// alone.
std::vector<TimedSegment> read_segments(const Json& doc) {
  std::vector<TimedSegment> segments;
  if (!doc.is_object()) return segments;
  auto it = doc.find("segments");
  if (it == doc.end() || !it->is_array()) return segments;
  for (const auto& element : *it) {
    if (!element.is_object()) continue;
    // Only elements with a speaker label count, so the plain segments of an ordinary transcription
    // are skipped.
    auto speaker = element.find("speaker");
    if (speaker == element.end() || !speaker->is_string()) continue;
    TimedSegment s;
    s.speaker = speaker->get<std::string>();
    s.start_ms = to_ms(element.value("start", Json()));
    s.end_ms = to_ms(element.value("end", Json()));
    auto text = element.find("text");
    // A segment without text is still kept, with its speaker and times.
    if (text != element.end() && text->is_string()) s.text = std::string(trim_unicode_space(text->get_ref<const std::string&>()));
    segments.push_back(std::move(s));
  }
  return segments;
}

// A provider may quote the key it was sent ("Incorrect API key provided: sk-…") in its error,
// which goes to logs, events and the window.
std::string without_key(std::string text, std::string_view key) {
  // An empty key would match at every position and the loop below would never end.
  if (key.empty()) return text;
  // The search resumes 10 bytes on, the length of "[REDACTED]", so the inserted text is not
  // searched again.
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 10))
    text.replace(at, key.size(), "[REDACTED]");
  return text;
}

// The checks run from the least readable answer to the most: broken body, not JSON, transcript,
// provider's error message, and last the raw body.
Result<TakeTranscript> read_answer(long status, const std::string& body, const std::optional<http::Error>& body_error,
                                   std::string_view key) {
  const bool success = status >= 200 && status <= 299;
  // A failure on an error status says which status it was.
  auto failure = [&](std::string message) {
    return fail(success ? std::move(message) : fmt::format("{}: {}", http::status_text(status), message));
  };
  // An answer cut short, too large, too slow or badly compressed says so, not that it is not JSON.
  if (body_error) return failure(fmt::format("The transcription answer could not be read: {}", body_error->text()));
  auto doc = parse_json(body);
  if (!doc)
    return failure(fmt::format("The provider answered with something that is not JSON: {}",
                               http::excerpt(doc.error(), kEchoBytes)));
  std::vector<TimedSegment> segments = read_segments(*doc);
  // A transcript counts only on a success status: an error answer with a "text" is still an error.
  if (success) {
    // "text" wins over the segments even when it is empty, so a silent take is an empty transcript
    // and no failure.
    if (doc->is_object() && doc->contains("text") && (*doc)["text"].is_string())
      return TakeTranscript{std::string(trim_unicode_space((*doc)["text"].get_ref<const std::string&>())),
                            std::move(segments)};
    // Without "text" the transcript is joined from the segments: "Hi", "" and "there" become "Hi
    // there".
    if (!segments.empty()) {
      std::string text;
      for (const auto& s : segments) {
        if (s.text.empty()) continue;
        if (!text.empty()) text += ' ';
        text += s.text;
      }
      return TakeTranscript{std::move(text), std::move(segments)};
    }
  }
  // Also reached on a success status that brought no transcript. The key is blanked before the
  // excerpt is cut; the other way round, a key split by the cut would no longer match and part of
  // it would show.
  if (doc->is_object() && doc->contains("error")) {
    const Json& error = (*doc)["error"];
    if (error.is_object() && error.contains("message") && error["message"].is_string())
      return failure(http::excerpt(without_key(error["message"].get<std::string>(), key), kEchoBytes));
  }
  return failure(fmt::format("The provider's answer carried no transcript: {}",
                             http::excerpt(without_key(body, key), kEchoBytes)));
}

}  // namespace

Result<TakeTranscript> transcribe(const CloudRequest& request, const Limits& limits) {
  const bool diarized = is_diarized(request);
  std::vector<http::Header> headers = {{"User-Agent", "Vorsaline/0.1", false}, {"X-Title", "Vorsaline", false}};
  // A view into request.api_key, valid as long as the request is. A blank key counts as none, and
  // the post then goes out without an Authorization header.
  const std::string_view key = request.api_key ? trim_unicode_space(*request.api_key) : std::string_view();
  if (!key.empty()) {
    const std::string value = fmt::format("Bearer {}", key);
    if (!http::is_valid_header_value(value)) return fail("The API key has a character that cannot be sent.");
    headers.push_back({"Authorization", value, true});
  }

  http::ClientOptions options;
  options.connect_timeout = limits.connect_timeout;
  options.total_timeout = limits.total_timeout;
  options.max_response_bytes = limits.max_response_bytes;
  auto client = http::Client::create(std::move(options));
  if (!client) return fail(client.error().text());

  http::Request post;
  post.method = "POST";
  post.url = endpoint(request);
  post.headers = std::move(headers);
  post.form = build_form(request, diarized);
  // A failure here means no response at all; an error status or a body that broke off is left to
  // read_answer.
  auto response = client->send(post);
  if (!response) return fail(fmt::format("Could not reach the transcription API: {}", response.error().text()));

  return read_answer(response->status, response->body, response->body_error, key);
}

}  // namespace vorsaline::cloud_transcription
