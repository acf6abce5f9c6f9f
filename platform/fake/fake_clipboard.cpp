/*
 * Keeps the clipboard in memory as either stored entries or a lazy provider, never both. Each
 * successful write, publication or takeover by another owner replaces the content and raises the
 * change count under one mutex.
 */
#include "platform/fake/fake_clipboard.h"

namespace vorsaline::platform {

Result<ClipboardContents> FakeClipboard::read_all(const ClipboardReadLimits& limits) {
  std::lock_guard lock(mutex_);
  ClipboardContents out;
  out.has_owner = owned_;
  if (lazy_) {
    // Peeking happens under the mutex, so a provider's peek() must not call back into the
    // clipboard.
    out.entries.push_back({"UTF8_STRING", lazy_->peek()});
    return out;
  }
  std::size_t budget = limits.max_total_bytes;
  for (const auto& e : entries_) {
    // An oversized entry is skipped, not the end of the list: with a budget of 10, sizes 6, 5 and
    // 4 yield the first and third and set trimmed.
    if (e.data.size() > budget) {
      out.trimmed = true;
      continue;
    }
    budget -= e.data.size();
    out.entries.push_back(e);
  }
  return out;
}

Status FakeClipboard::write_text(std::string_view text) {
  return write_entries({{"UTF8_STRING", std::string(text)}});
}

Status FakeClipboard::write_entries(std::vector<ClipboardEntry> entries) {
  std::lock_guard lock(mutex_);
  // A refusal leaves content and count unchanged.
  if (refuse_) return fail("the clipboard refused the write");
  lazy_.reset();
  owned_ = !entries.empty();
  entries_ = std::move(entries);
  ++change_count_;
  return {};
}

Result<std::int64_t> FakeClipboard::publish_lazy(std::shared_ptr<LazyText> provider) {
  std::lock_guard lock(mutex_);
  if (refuse_) return fail("the clipboard refused the write");
  entries_.clear();
  lazy_ = std::move(provider);
  owned_ = true;
  return ++change_count_;
}

std::int64_t FakeClipboard::change_count() {
  std::lock_guard lock(mutex_);
  return change_count_;
}

void FakeClipboard::other_owner_copies(std::vector<ClipboardEntry> entries) {
  std::shared_ptr<LazyText> lost;
  {
    std::lock_guard lock(mutex_);
    lost = std::move(lazy_);
    lazy_.reset();
    entries_ = std::move(entries);
    owned_ = true;
    ++change_count_;
  }
  // Notified after unlocking, so the provider may use the clipboard.
  if (lost) lost->ownership_lost();
}

std::string FakeClipboard::application_reads_text() {
  std::shared_ptr<LazyText> lazy;
  {
    std::lock_guard lock(mutex_);
    lazy = lazy_;
    if (!lazy) {
      for (const auto& e : entries_)
        if (e.target == "UTF8_STRING") return e.data;
      return {};
    }
  }
  // The copied pointer keeps the provider alive if ownership changes during this unlocked call.
  return lazy->provide();
}

void FakeClipboard::refuse_writes(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

ClipboardContents FakeClipboard::contents() { return *read_all({}); }

}  // namespace vorsaline::platform
