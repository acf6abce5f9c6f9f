#pragma once
// The recordings scheme: a page plays a recording of the history by its file name only. Nothing
// else of the disk is reachable: the name must be a plain .wav file name, and the resolved file
// must be a regular file inside the recordings folder. Byte ranges are served for seeking.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/shell.h"

namespace vorsaline::app {

// The most a single range answer carries; the player asks again for the rest.
inline constexpr std::uint64_t recording_chunk_bytes = 8u << 20;

// Answers the request path ("/<file name>") with an optional Range header value.
platform::SchemeReply serve_recording(const std::filesystem::path& recordings_dir, std::string_view path,
                                      std::optional<std::string_view> range);

}  // namespace vorsaline::app
