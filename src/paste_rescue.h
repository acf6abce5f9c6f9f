#pragma once
// When a dictation cannot be delivered, its words go to the clipboard and the person is told.
#include <chrono>
#include <string>
#include <string_view>

#include "src/base/json_util.h"
#include "src/base/result.h"

namespace vorsaline::paste_rescue {

enum class RescueReason { failed = 0, unread = 1, no_target = 2, not_at_caret = 3 };

std::string_view payload_name(RescueReason reason);  // "failed", "unread", "no_target", "not_at_caret"
std::string_view log_name(RescueReason reason);      // "Failed", "Unread", "NoTarget", "NotAtCaret"
std::string_view notice_for(RescueReason reason);    // "nowhere_to_paste" or "not_pasted"

// What a rescue needs of the application.
class RescueHost {
 public:
  virtual ~RescueHost() = default;
  virtual Status write_clipboard_text(std::string_view text) = 0;
  // False when the overlay cannot show notices.
  virtual bool show_notice(std::string_view notice, std::chrono::milliseconds duration) = 0;
  virtual void show_main_window() = 0;
    // The payload keeps its member order ("text" before "reason").
  virtual Status emit(std::string_view event, const OrderedJson& payload) = 0;
};

void rescue_paste(RescueHost& host, const std::string& words, RescueReason reason);

}  // namespace vorsaline::paste_rescue
