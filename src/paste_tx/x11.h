#pragma once
// The reliable paste's X11 side: the words owned lazily on the clipboard, the close of a
// transaction that puts the person's clipboard back, and the hook for the person's own paste.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "src/paste_tx/mod.h"

namespace vorsaline::paste_tx {

inline constexpr std::string_view kX11Target = "keffa_app_lib::paste_tx::x11";

// Whole milliseconds of a wait, for the messages about it.
inline long long whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Owns the published words and records every text read in the tracker.
class KeffaPasteProvider final : public platform::LazyText {
 public:
  KeffaPasteProvider(std::string words, std::shared_ptr<PasteReadTracker> tracker);
  std::string provide() override;
  std::string peek() override;
  void ownership_lost() override;

 private:
  std::string words_;
  std::shared_ptr<PasteReadTracker> tracker_;
};

// Closes the transaction once (main thread): a pending auto-submit when the words were read after
// the chord, then the clipboard: left alone when someone else copied meanwhile, else the words
// (copy_to_clipboard) or the person's snapshot. `keys` is handed in by a caller that holds the key
// injector already.
void restore_previous_clipboard(const std::shared_ptr<PasteTransaction>& transaction, PasteHost& host,
                                platform::KeyOutput* keys);


void install_paste_key_hook(PasteHost& host);
// The person pressed paste while the words are still held: their clipboard goes back first.
void on_user_paste_while_held(PasteHost& host, const KeyHookEvent& event);

}  // namespace vorsaline::paste_tx
