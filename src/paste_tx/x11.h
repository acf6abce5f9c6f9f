#pragma once
// The reliable paste's X11 side: the words owned lazily on the clipboard, the close of a
// transaction that puts the person's clipboard back, and the hook for the person's own paste.
#include <cstdint>
#include <memory>

#include "src/paste_tx/mod.h"

namespace vorsaline::paste_tx {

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
