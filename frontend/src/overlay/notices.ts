// The notices the core raises after a take or a key action: each code's icon and how assistive
// technology announces it. The texts are the bundles' "overlay.notice.<code>"; a command's answer
// is its own text.
export type NoticeIcon = "clipboard" | "micOff" | "mic" | "history" | "letter" | "engine" | "check" | "info" | "stamp" | "warning";
export type NoticeRole = "alert" | "status";

export const notices: Record<string, { icon: NoticeIcon; role: NoticeRole }> = {
  not_pasted: { icon: "clipboard", role: "status" },
  nowhere_to_paste: { icon: "clipboard", role: "status" },
  interrupted: { icon: "clipboard", role: "alert" },
  interrupted_empty: { icon: "micOff", role: "alert" },
  interrupted_empty_quit: { icon: "micOff", role: "alert" },
  mic_silent: { icon: "micOff", role: "alert" },
  no_speech: { icon: "mic", role: "alert" },
  mic_slow: { icon: "mic", role: "alert" },
  cancelled_kept: { icon: "history", role: "status" },
  cancelled_kept_words: { icon: "history", role: "status" },
  copied: { icon: "clipboard", role: "status" },
  formatting_not_set_up: { icon: "letter", role: "status" },
  formatting_failed: { icon: "letter", role: "status" },
  switched_to: { icon: "engine", role: "status" },
  back_to_default: { icon: "engine", role: "status" },
  no_other_model: { icon: "engine", role: "status" },
  taken_back: { icon: "check", role: "status" },
  nothing_taken_back: { icon: "info", role: "status" },
  learned_word: { icon: "check", role: "status" },
  stamp_skip_next: { icon: "stamp", role: "status" },
  stamp_force_next: { icon: "stamp", role: "status" },
  stamp_auto_next: { icon: "stamp", role: "status" },
  command_answer: { icon: "info", role: "status" },
  command_done: { icon: "check", role: "status" },
  command_failed: { icon: "warning", role: "status" },
};

/** The code the card shows: a code the page does not know shows "not_pasted". */
export function knownNotice(code: string): string {
  return Object.hasOwn(notices, code) ? code : "not_pasted";
}
