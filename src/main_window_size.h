#pragma once
// The main window's size kept for the next launch: main-window.json in the application data
// folder, read when the window opens and written half a second after the last accepted resize.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/result.h"

namespace vorsaline::main_window_size {

inline constexpr std::string_view file_name = "main-window.json";
inline constexpr double min_width = 680;
inline constexpr double min_height = 570;

struct WindowSize {
  double width = 0;  // logical points
  double height = 0;
  bool operator==(const WindowSize&) const = default;
};

// The file's size: an object with numbers `width` and `height` (other keys ignored, a key given
// twice refused) or an array [width, height]; anything else is none.
std::optional<WindowSize> parse_kept_size(std::string_view text);
// Both finite, 679..20000 wide and 569..20000 high.
bool usable(const WindowSize& size);

struct OpeningSize {
  WindowSize size;
  bool from_kept = false;  // the kept size was used
};
// The opening size from the kept size (if usable) and the screen (if known).
OpeningSize opening_size(const std::optional<WindowSize>& kept, const std::optional<WindowSize>& screen);
// "Main window opens at W x H (source, screen S)".
std::string opening_log_line(const OpeningSize& opening, const std::optional<WindowSize>& screen);

// The main window's last kept size and its save generation.
class KeptSize {
 public:
  std::optional<WindowSize> last() const;
  void set(WindowSize size);
  // The resize handling's test and record: the new logical size is accepted when usable and when it
  // differs by at least one point in width or height from the last kept one; then it becomes the
  // last kept size and the answer is the new save generation.
  std::optional<std::uint64_t> accept_resize(WindowSize logical);
  std::uint64_t current_generation() const { return generation_.load(); }

 private:
  mutable std::mutex mutex_;
  std::optional<WindowSize> kept_;
  std::atomic<std::uint64_t> generation_{0};
};

// The file's text: pretty-printed, two spaces, width then height, numbers with a decimal point.
std::string serialize(const WindowSize& size);

// The save task: waits `delay`, then writes the size to folder/main-window.json unless a newer
// size was accepted by `kept` meanwhile. Logs the outcome.
void save_main_window_size(const KeptSize& kept, std::uint64_t generation, WindowSize size,
                           std::function<Result<std::filesystem::path>()> folder,
                           std::chrono::milliseconds delay = std::chrono::milliseconds(500));

}  // namespace vorsaline::main_window_size
