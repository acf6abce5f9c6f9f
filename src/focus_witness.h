#pragma once
// The focus witness: a diagnostic thread that notes every moment this program comes to the front
// and leaves it, with what tells why (a window asked for just before, the visible windows, the
// mouse buttons held, where the main window was last shown from), in focus-witness.log.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/frontmost_app.h"
#include "src/base/clock.h"
#include "src/base/scheduler.h"

namespace vorsaline::focus_witness {

inline constexpr std::uintmax_t kRotateAbove = 262144;

struct MainWindowShow {
  Clock::Monotonic at;
  std::string file;
  std::uint32_t line = 0;
};

enum class ActivationPolicy { Regular, Accessory, Prohibited };

// What the witness reads of the application.
class WitnessHost {
 public:
  virtual ~WitnessHost() = default;
  virtual platform::FrontmostApp& frontmost() = 0;
  // The labels of the program's visible windows, in the shell's order.
  virtual std::vector<std::string> visible_windows() = 0;
  virtual ActivationPolicy activation_policy() = 0;
  virtual const Clock& clock() = 0;
  // When and from where show_main_window was last called, on this clock.
  virtual std::optional<MainWindowShow> last_main_window_show() = 0;
};

// A pair's value: in double quotes when empty or holding a space, inner double quotes turned into
// single quotes.
std::string pair_value(std::string_view value);

// Appends the line (and a line feed) to the file, created 0600; first moves a file above
// kRotateAbove bytes to focus-witness.log.1. Failures drop the line.
void append_focus_line(const std::filesystem::path& path, std::string_view line);

// The witness's state between two looks at the frontmost application.
class Witness {
 public:
  Witness(WitnessHost& host, std::filesystem::path log_file, pid_t own_pid);
  // One look: writes a line when the program came to the front or left it.
  void look();

 private:
  std::string local_time() const;

  WitnessHost& host_;
  std::filesystem::path log_file_;
  pid_t own_pid_;
  std::optional<Clock::Monotonic> front_since_;
  std::string from_ = "?";
};

// Looks every 500 ms on the scheduler, with the log in `logs_dir`; absent folder: warns and does not
// watch. The host must outlive the scheduler's timers (cancel the answer, or let the scheduler end).
Scheduler::TimerId start_focus_witness(WitnessHost& host, const std::optional<std::filesystem::path>& logs_dir,
                                       Scheduler& scheduler);

}  // namespace vorsaline::focus_witness
