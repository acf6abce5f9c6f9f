#pragma once
// A scripted accessibility tree: one focused element whose facts the test sets, and counts of
// what the probes asked.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "platform/accessibility.h"

namespace vorsaline::platform {

struct FakeField {
  std::optional<std::string> role = "text";
  bool password = false;
  bool has_text = true;
  bool has_caret = true;  // false: the text is there, the caret cannot be read
  std::u32string text;  // characters
  TextSelection selection;
  std::optional<Rect> frame;
  // Bounds answered for (start, length); missing entries answer nothing.
  std::map<std::pair<long, long>, Rect> bounds;
  bool inside_web_content = false;
  bool refuse_selection = false;
};

class FakeAccessibility final : public Accessibility {
 public:
  bool reachable() override { return reachable_.load(); }
  std::shared_ptr<AccessibleElement> focused_element(std::int32_t pid, std::chrono::milliseconds limit) override;
  // The role set with set_role_at for that application, wherever the point.
  std::optional<std::string> role_at(std::int32_t pid, double x, double y, std::chrono::milliseconds limit) override;

  void set_reachable(bool value) { reachable_ = value; }
  // The focused element and the application it belongs to; none: nothing has the focus.
  void focus(std::optional<FakeField> field, std::int32_t pid = 0);
  void edit(const std::function<void(FakeField&)>& change);
  FakeField field();
  int text_reads() const { return text_reads_.load(); }
  // What role_at answers for the application; none: no element there.
  void set_role_at(std::optional<std::string> role, std::int32_t pid);
  int role_reads() const { return role_reads_.load(); }
  // Searches for the focused element, and questions whether it sits in a web page.
  int finds() const { return finds_.load(); }
  int web_reads() const { return web_reads_.load(); }

 private:
  friend class FakeElement;
  std::mutex mutex_;
  std::optional<FakeField> field_;
  std::int32_t pid_ = 0;
  std::atomic<bool> reachable_{true};
  std::atomic<int> text_reads_{0};
  std::optional<std::string> role_at_;
  std::int32_t role_pid_ = 0;
  std::atomic<int> role_reads_{0};
  std::atomic<int> finds_{0};
  std::atomic<int> web_reads_{0};
};

}  // namespace vorsaline::platform
