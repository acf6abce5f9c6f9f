#pragma once
// The desktop clipboard (the X11 CLIPBOARD selection): read every target another owner offers,
// own it with plain text, with a set of targets, or with words handed out only when someone reads.
// The change count moves whenever the clipboard gets a new owner, ours or another client.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"

namespace vorsaline::platform {

struct ClipboardEntry {
  std::string target;  // the target's name, e.g. "UTF8_STRING" or "image/png"
  std::string data;    // the exact bytes the owner gave
  bool operator==(const ClipboardEntry&) const = default;
};

struct ClipboardContents {
  bool has_owner = false;  // false: nobody holds the clipboard
  std::vector<ClipboardEntry> entries;
  bool trimmed = false;  // some target was left out for the size cap
};

struct ClipboardReadLimits {
  std::size_t max_total_bytes = 134217728;
  std::size_t max_targets = 64;                        // an owner may list any number of targets
  std::chrono::milliseconds per_target{1000};          // a stuck owner must not stall a paste
};

// Words published lazily; called on the clipboard's own thread.
class LazyText {
 public:
  virtual ~LazyText() = default;
  // A text target was asked for: answer the words.
  virtual std::string provide() = 0;
  // The words without counting a read (for a snapshot taken while they are still held).
  virtual std::string peek() = 0;
  // Another client took the clipboard.
  virtual void ownership_lost() = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Result<ClipboardContents> read_all(const ClipboardReadLimits& limits) = 0;
  virtual Status write_text(std::string_view text) = 0;
  // Owns the clipboard with exactly these targets; an empty list leaves the clipboard empty.
  virtual Status write_entries(std::vector<ClipboardEntry> entries) = 0;
  // Owns the clipboard with the text targets answered by the provider; the change count after.
  virtual Result<std::int64_t> publish_lazy(std::shared_ptr<LazyText> provider) = 0;
  virtual std::int64_t change_count() = 0;
};

}  // namespace vorsaline::platform
