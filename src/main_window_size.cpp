/*
 * Chooses the main window's opening size and keeps the user's last size for the next launch. A
 * stored text goes through parse_kept_size, and opening_size weighs the result against the screen.
 * While the window is open, accept_resize records each real change under a mutex and returns a
 * generation number; save_main_window_size takes that number, waits, and writes only if no newer
 * change has come in.
 */
#include "src/main_window_size.h"

#include <unistd.h>

#include <cmath>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "src/base/file_util.h"
#include "src/base/json_util.h"
#include "src/base/logging.h"

namespace vorsaline::main_window_size {
namespace {

constexpr std::string_view kTarget = "keffa_app_lib::main_window_size";

// Keeps whole sizes written as decimals: 800 becomes "800.0". Exponent forms, NaN and infinity
// contain one of the tested letters and stay as they are.
std::string number(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string whole(double v) { return fmt::format("{:.0f}", v); }

}  // namespace

// Reads an object with numeric width and height, other keys being ignored, or a two-element array
// with the width first. Ranges aren't checked here; opening_size does that through usable.
std::optional<WindowSize> parse_kept_size(std::string_view text) {
  // Keys of the top-level object, to refuse one given twice (the parser would keep the last).
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) keys.emplace_back();
    else if (event == Json::parse_event_t::object_end) keys.pop_back();
    else if (event == Json::parse_event_t::key && depth == 1 && !keys.empty() &&
             !keys.back().insert(parsed.get<std::string>()).second)
      duplicate = true;
    // Keeps each value; the callback only watches, with one key set per open object so that nested
    // keys don't mix with the top level.
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), watch, false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  if (value.is_object()) {
    if (!value.contains("width") || !value.contains("height") || !value["width"].is_number() ||
        !value["height"].is_number())
      return std::nullopt;
    return WindowSize{value["width"].get<double>(), value["height"].get<double>()};
  }
  if (value.is_array() && value.size() == 2 && value[0].is_number() && value[1].is_number())
    return WindowSize{value[0].get<double>(), value[1].get<double>()};
  return std::nullopt;
}

bool usable(const WindowSize& s) {
  return std::isfinite(s.width) && std::isfinite(s.height) && s.width >= 679 && s.width <= 20000 && s.height >= 569 &&
         s.height <= 20000;
}

// The minimum is applied last, so it wins even over a smaller screen. Without a usable kept size,
// a 1440-wide screen gives 0.9 x 1440 = 1296, capped at 1100.
OpeningSize opening_size(const std::optional<WindowSize>& kept, const std::optional<WindowSize>& screen) {
  if (kept && usable(*kept)) {
    if (!screen) return {*kept, true};
    return {{std::max(std::min(kept->width, screen->width), min_width),
             std::max(std::min(kept->height, screen->height), min_height)},
            true};
  }
  if (!screen) return {{min_width, min_height}, false};
  return {{std::max(std::min(0.9 * screen->width, 1100.0), min_width),
           std::max(std::min(0.9 * screen->height, 1200.0), min_height)},
          false};
}

std::string opening_log_line(const OpeningSize& opening, const std::optional<WindowSize>& screen) {
  return fmt::format("Main window opens at {} x {} ({}, screen {})", whole(opening.size.width),
                     whole(opening.size.height), opening.from_kept ? "the size kept from last time" : "first launch",
                     screen ? fmt::format("{} x {}", whole(screen->width), whole(screen->height)) : "unknown");
}

std::optional<WindowSize> KeptSize::last() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

void KeptSize::set(WindowSize size) {
  std::lock_guard lock(mutex_);
  kept_ = size;
}

// Changes under 1 in both directions are dropped without moving kept_, so small steps add up: from
// 800, 800.6 is ignored and 801.2 accepted.
std::optional<std::uint64_t> KeptSize::accept_resize(WindowSize logical) {
  if (!usable(logical)) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (kept_ && std::fabs(kept_->width - logical.width) < 1 && std::fabs(kept_->height - logical.height) < 1)
    return std::nullopt;
  kept_ = logical;
  // Advanced under the lock, so the newest number always belongs to the newest size.
  return generation_.fetch_add(1) + 1;
}

std::string serialize(const WindowSize& size) {
  return fmt::format("{{\n  \"width\": {},\n  \"height\": {}\n}}", number(size.width), number(size.height));
}

// Sleeps on the calling thread for the whole delay, so it needs a thread that may block.
void save_main_window_size(const KeptSize& kept, std::uint64_t gen, WindowSize size,
                           std::function<Result<std::filesystem::path>()> folder, std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  // A later resize has taken over, and its own save will write. A burst of resizes so ends in one
  // write.
  if (kept.current_generation() != gen) return;
  auto dir = folder();
  if (!dir) return;
  if (auto st = ensure_private_dir(*dir); !st) {
    log::warn(kTarget, "Could not keep the main window size: {}", st.error());
    return;
  }
  if (auto st = write_file_atomic(*dir / file_name, serialize(size), 0644); !st) {
    log::warn(kTarget, "Could not keep the main window size: {}", st.error());
    return;
  }
  log::info(kTarget, "Main window size kept for next launch: {:.0f} x {:.0f}", size.width, size.height);
}

}  // namespace vorsaline::main_window_size
