#pragma once
// An in-memory clipboard for tests: other owners, lazy readers and refused writes are scripted.
#include <mutex>

#include "platform/clipboard.h"

namespace vorsaline::platform {

class FakeClipboard final : public Clipboard {
 public:
  Result<ClipboardContents> read_all(const ClipboardReadLimits& limits) override;
  Status write_text(std::string_view text) override;
  Status write_entries(std::vector<ClipboardEntry> entries) override;
  Result<std::int64_t> publish_lazy(std::shared_ptr<LazyText> provider) override;
  std::int64_t change_count() override;

  // Another client copies these targets.
  void other_owner_copies(std::vector<ClipboardEntry> entries);
  // An application reads the text: the lazy provider answers, or the stored text.
  std::string application_reads_text();
  void refuse_writes(bool refuse);
  // What an application would see now (lazy words counted without a read).
  ClipboardContents contents();

 private:
  std::mutex mutex_;
  bool owned_ = false;
  std::vector<ClipboardEntry> entries_;
  std::shared_ptr<LazyText> lazy_;
  std::int64_t change_count_ = 0;
  bool refuse_ = false;
};

}  // namespace vorsaline::platform
