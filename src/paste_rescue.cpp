/*
 * Handles a dictation that did not land: it copies the words, shows a notice picked by the reason
 * and emits an event with both, and a failure of one step does not stop the next.
 */
#include "src/paste_rescue.h"

#include "src/base/logging.h"
#include "src/base/text.h"

namespace vorsaline::paste_rescue {
namespace {
constexpr std::string_view kTarget = "keffa_app_lib::paste_rescue";
}

std::string_view payload_name(RescueReason reason) {
  switch (reason) {
    case RescueReason::failed: return "failed";
    case RescueReason::unread: return "unread";
    case RescueReason::no_target: return "no_target";
    case RescueReason::not_at_caret: return "not_at_caret";
  }
  return "failed";
}

std::string_view log_name(RescueReason reason) {
  switch (reason) {
    case RescueReason::failed: return "Failed";
    case RescueReason::unread: return "Unread";
    case RescueReason::no_target: return "NoTarget";
    case RescueReason::not_at_caret: return "NotAtCaret";
  }
  return "Failed";
}

std::string_view notice_for(RescueReason reason) {
  return reason == RescueReason::unread || reason == RescueReason::no_target ? "nowhere_to_paste" : "not_pasted";
}

void rescue_paste(RescueHost& host, const std::string& words, RescueReason reason) {
  // Blank words end the rescue here, so they neither replace what the clipboard holds nor raise a
  // notice.
  if (is_unicode_blank(words)) return;
  log::warn(kTarget, "[paste-rescue] dictation did not land ({}); copied it and said so", log_name(reason));
  if (auto s = host.write_clipboard_text(words); !s)
    log::error(kTarget, "[paste-rescue] could not copy the text: {}", s.error());
  // An unread take, for example, shows "nowhere_to_paste" for 5 seconds; where no notice can be
  // shown, the main window comes up instead.
  if (!host.show_notice(notice_for(reason), std::chrono::seconds(5))) host.show_main_window();
  OrderedJson payload;
  payload["text"] = words;
  payload["reason"] = payload_name(reason);
  if (auto s = host.emit("paste-rescue", payload); !s)
    log::error(kTarget, "[paste-rescue] failed to emit the rescue event: {}", s.error());
}

}  // namespace vorsaline::paste_rescue
