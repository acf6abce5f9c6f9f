/*
 * Answers accessibility queries from one scripted field instead of a real screen. A search for the
 * focused element checks reachability and the process id, then hands out an element that holds
 * only a reference to its owner. The element's answers come from the owner's current field, read
 * under the mutex, so later scripting shows through elements already handed out. Query counters
 * are atomics, raised without that lock.
 */
#include "platform/fake/fake_accessibility.h"


namespace vorsaline::platform {
namespace {

// Picks the sequence length by the size of the code point: U+20AC falls below 0x10000 and becomes
// the three bytes E2 82 AC.
std::string utf8_of(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

// Keeps a plain reference, so the owning FakeAccessibility must outlive each element.
class FakeElement final : public AccessibleElement {
 public:
  explicit FakeElement(FakeAccessibility& owner) : owner_(owner) {}
  std::optional<std::string> role() override { return read().role; }
  bool is_password() override { return read().password; }
  std::optional<TextSelection> selection() override {
    auto f = read();
    if (!f.has_text || !f.has_caret) return std::nullopt;
    return f.selection;
  }
  std::optional<long> character_count() override {
    auto f = read();
    if (!f.has_text) return std::nullopt;
    return static_cast<long>(f.text.size());
  }
  std::optional<std::string> text(long start, long end, std::size_t max_bytes) override {
    auto f = read();
    // Counted before the checks, so refused requests count as reads too.
    ++owner_.text_reads_;
    if (!f.has_text || start < 0 || end < start) return std::nullopt;
    const auto size = static_cast<long>(f.text.size());
    // Offsets past the end are clamped, not refused: for five characters, a request for 3 to 9
    // yields the last two.
    start = std::min(start, size);
    end = std::min(end, size);
    std::string out = utf8_of(std::u32string_view(f.text).substr(static_cast<std::size_t>(start),
                                                                       static_cast<std::size_t>(end - start)));
    // The limit counts encoded bytes, not characters, and an oversized text is withheld whole
    // instead of being cut.
    if (out.size() > max_bytes) return std::nullopt;
    return out;
  }
  std::optional<Rect> frame() override { return read().frame; }
  std::optional<Rect> range_bounds(long start, long length) override {
    auto f = read();
    // Only an exact (start, length) pair matches; a range inside a scripted one finds nothing.
    auto it = f.bounds.find({start, length});
    if (it == f.bounds.end()) return std::nullopt;
    return it->second;
  }
  bool set_selection(long start, long end) override {
    std::lock_guard lock(owner_.mutex_);
    if (!owner_.field_ || owner_.field_->refuse_selection) return false;
    // Writes to the shared field itself, because read() returns a copy and a change there would be
    // lost.
    owner_.field_->selection = {start, end};
    return true;
  }
  bool inside_web_content() override {
    ++owner_.web_reads_;
    return read().inside_web_content;
  }

 private:
  // The focus moved away: the element answers nothing any more.
  FakeField read() {
    std::lock_guard lock(owner_.mutex_);
    if (owner_.field_) return *owner_.field_;
    // A default FakeField has a role and text, so both must be cleared to look absent.
    FakeField gone;
    gone.role.reset();
    gone.has_text = false;
    return gone;
  }

  FakeAccessibility& owner_;
};

std::shared_ptr<AccessibleElement> FakeAccessibility::focused_element(std::int32_t pid, std::chrono::milliseconds) {
  ++finds_;
  if (!reachable_) return nullptr;
  std::lock_guard lock(mutex_);
  // A process id of 0 on either side matches any application.
  if (!field_ || (pid != 0 && pid_ != 0 && pid != pid_)) return nullptr;
  return std::make_shared<FakeElement>(*this);
}

void FakeAccessibility::focus(std::optional<FakeField> field, std::int32_t pid) {
  std::lock_guard lock(mutex_);
  field_ = std::move(field);
  pid_ = pid;
}

void FakeAccessibility::edit(const std::function<void(FakeField&)>& change) {
  std::lock_guard lock(mutex_);
  // Runs under the mutex, so the callback must not call focus(), field() or an element's methods.
  if (field_) change(*field_);
}

std::optional<std::string> FakeAccessibility::role_at(std::int32_t pid, double, double, std::chrono::milliseconds) {
  ++role_reads_;
  if (!reachable_) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Unlike the focus search, 0 is no wildcard here.
  if (pid != role_pid_) return std::nullopt;
  return role_at_;
}

void FakeAccessibility::set_role_at(std::optional<std::string> role, std::int32_t pid) {
  std::lock_guard lock(mutex_);
  role_at_ = std::move(role);
  role_pid_ = pid;
}

FakeField FakeAccessibility::field() {
  std::lock_guard lock(mutex_);
  // With nothing focused this returns a default field, which cannot be told from a focused default
  // one.
  return field_.value_or(FakeField{});
}

}  // namespace vorsaline::platform
