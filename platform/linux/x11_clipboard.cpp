// The CLIPBOARD selection on its own X connection. One thread answers requests for what we own
// (TARGETS, the text targets, any target a snapshot brought back; INCR for large data) and hands
// the replies to our own conversions to the reader waiting for them.
#include "platform/clipboard.h"
#include "platform/linux/linux_platform.h"
// Xlib defines Status as a macro; ours must be seen first and the macro dropped after.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <set>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>


namespace vorsaline::platform {
namespace {

// Below the 256 KiB request limit of servers without BIG-REQUESTS.
constexpr std::size_t kIncrChunk = 128 * 1024;

// Requestors may vanish mid-transfer; errors about them are not worth ending the process for.
XErrorHandler g_previous_handler = nullptr;
// Xlib's error handler is one per process and runs on whichever thread met the error, so the list
// it consults needs its own lock.
std::mutex g_displays_mutex;
std::vector<Display*> g_our_displays;

// Returning 0 drops the error and lets the process go on. Errors on displays not in the list go to
// the handler that was installed before, called after the lock is released.
int ignore_our_errors(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lock(g_displays_mutex);
    if (std::find(g_our_displays.begin(), g_our_displays.end(), d) != g_our_displays.end()) return 0;
  }
  return g_previous_handler ? g_previous_handler(d, e) : 0;
}

// Latin-1 covers U+0000 to U+00FF, which in UTF-8 is ASCII plus the two-byte sequences led by C2
// or C3. Anything else becomes one question mark per character, not per byte: the euro sign, E2 82
// AC, gives a single one.
std::string to_latin1(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
      // For é, C3 A9: the low two bits of C3 give 0xC0, the low six of A9 give 0x29, together
      // 0xE9.
      out.push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F)));
    } else {
      while (i + 1 < utf8.size() && (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) ++i;
      out.push_back('?');
    }
  }
  return out;
}

// Callers' threads change the state and claim the selection, while the worker thread handles the X
// events; both do so under mutex_. The one hidden window serves as selection owner and as the
// place where replies to our own requests arrive. LazyText methods are called with mutex_ held, so
// a provider must not call back into this object.
class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(Display* d, int wake_read, int wake_write) : d_(d), wake_read_(wake_read), wake_write_(wake_write) {
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    // Pieces of an INCR reply are announced as property changes on this window; without the mask
    // such a read would time out.
    XSelectInput(d_, window_, PropertyChangeMask);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    timestamp_ = atom("TIMESTAMP");
    multiple_ = atom("MULTIPLE");
    incr_ = atom("INCR");
    utf8_ = atom("UTF8_STRING");
    text_plain_utf8_ = atom("text/plain;charset=utf-8");
    text_ = atom("TEXT");
    password_hint_ = atom("x-kde-passwordManagerHint");
    reply_property_ = atom("VORSALINE_CLIPBOARD_READ");
    XFlush(d_);
    // Started last, because the thread uses the window and atoms set up above.
    thread_ = std::thread([this] { run(); });
  }

  ~X11Clipboard() override {
    stop_ = true;
    wake();
    // The thread uses the display and the pipe, so it must have ended before they are closed.
    thread_.join();
    {
      std::lock_guard lock(g_displays_mutex);
      std::erase(g_our_displays, d_);
    }
    XDestroyWindow(d_, window_);
    XCloseDisplay(d_);
    close(wake_read_);
    close(wake_write_);
  }

  Result<ClipboardContents> read_all(const ClipboardReadLimits& limits) override {
    // Held for the whole read, since pending_ has room for one conversion at a time.
    std::unique_lock read_lock(read_mutex_);
    ClipboardContents out;
    {
      std::lock_guard lock(mutex_);
      // Our own content is answered from memory, without a round trip through the server. The
      // server is asked as well because owned_ stays true until a loss has been noticed.
      if (owned_ && XGetSelectionOwner(d_, clipboard_) == window_) {
        out.has_owner = true;
        if (lazy_) {
          std::string words = lazy_->peek();
          for (Atom a : {utf8_, text_plain_utf8_}) out.entries.push_back({name(a), words});
        } else {
          std::size_t budget = limits.max_total_bytes;
          for (const auto& e : entries_) {
            // An entry too big for what is left is skipped, but later ones may still fit. With a
            // budget of 100 and sizes 60, 50 and 30, the first and third are returned and trimmed
            // is set.
            if (e.data.size() > budget) {
              out.trimmed = true;
              continue;
            }
            budget -= e.data.size();
            out.entries.push_back(e);
          }
        }
        return out;
      }
      if (XGetSelectionOwner(d_, clipboard_) == None) return out;
    }
    out.has_owner = true;
    // convert locks mutex_ itself, so the block above had to release it first.
    auto list = convert(targets_, limits.per_target);
    if (!list) return out;  // an owner that answers nothing leaves an empty item
    std::vector<Atom> targets;
    if (list->type == XA_ATOM && list->format == 32) {
      // Xlib delivers format 32 items as longs, whatever their width, so the step is sizeof(long):
      // 24 bytes hold three atoms where a long has eight.
      for (std::size_t i = 0; i + sizeof(long) <= list->data.size(); i += sizeof(long)) {
        long v;
        std::memcpy(&v, list->data.data() + i, sizeof v);
        targets.push_back(static_cast<Atom>(v));
      }
    }
    std::size_t budget = limits.max_total_bytes;
    std::size_t asked = 0;
    std::set<Atom> seen;
    for (Atom t : targets) {
      if (t == targets_ || t == timestamp_ || t == multiple_ || t == None) continue;
      if (!seen.insert(t).second) continue;
      std::string target_name = name(t);
      // Converting to these two asks the owner to act, not to hand over data, so a plain read must
      // not request them.
      if (target_name.empty() || target_name == "SAVE_TARGETS" || target_name == "DELETE") continue;
      // Counts requests, not successes, so refused targets use up the limit too. With max_targets
      // at 2, the third candidate sets trimmed and ends the loop.
      if (asked++ == limits.max_targets) {
        out.trimmed = true;
        break;
      }
      // The remaining budget is passed as the cap, and a larger reply comes back as an error, so
      // the subtraction below cannot wrap.
      auto reply = convert(t, limits.per_target, budget);
      if (!reply) {
        // Matches the error text set in convert; the two must change together. Refusals and
        // timeouts skip the target without marking the result as trimmed.
        if (reply.error() == "too large") out.trimmed = true;
        continue;
      }
      // Type None means no property was delivered. Empty data with a real type is kept as an
      // entry.
      if (reply->data.empty() && reply->type == None) continue;
      budget -= reply->data.size();
      out.entries.push_back({std::move(target_name), std::move(reply->data)});
    }
    return out;
  }

  Status write_text(std::string_view text) override {
    std::vector<ClipboardEntry> entries;
    for (Atom a : {utf8_, text_plain_utf8_}) entries.push_back({name(a), std::string(text)});
    // The STRING target is defined as Latin-1, so it cannot carry the UTF-8 bytes the other three
    // share.
    entries.push_back({"STRING", to_latin1(text)});
    entries.push_back({"TEXT", std::string(text)});
    return write_entries(std::move(entries));
  }

  Status write_entries(std::vector<ClipboardEntry> entries) override {
    std::lock_guard lock(mutex_);
    drop_lazy_locked();
    entries_ = std::move(entries);
    entry_atoms_.clear();
    // entry_atoms_ runs parallel to entries_: data_for finds an atom's index in one and takes the
    // data from the other, so both must change together.
    for (const auto& e : entries_) entry_atoms_.push_back(XInternAtom(d_, e.target.c_str(), False));
    // An empty list clears the clipboard, but the selection is given up only if it is still ours,
    // so another program's content stays.
    if (entries_.empty()) {
      if (XGetSelectionOwner(d_, clipboard_) == window_) XSetSelectionOwner(d_, clipboard_, None, CurrentTime);
      owned_ = false;
      ++change_count_;
      XFlush(d_);
      return {};
    }
    return take_ownership_locked();
  }

  Result<std::int64_t> publish_lazy(std::shared_ptr<LazyText> provider) override {
    std::lock_guard lock(mutex_);
    drop_lazy_locked();
    entries_.clear();
    entry_atoms_.clear();
    lazy_ = std::move(provider);
    // The provider is set before the claim, and mutex_ keeps the worker from answering in between.
    // A failed claim drops it again.
    if (auto s = take_ownership_locked(); !s) {
      lazy_.reset();
      return std::unexpected(s.error());
    }
    return change_count_;
  }

  std::int64_t change_count() override {
    std::lock_guard lock(mutex_);
    // Notices a loss whose SelectionClear has not been handled yet. Clearing owned_ here keeps
    // that event from counting the same loss again in run.
    if (owned_ && XGetSelectionOwner(d_, clipboard_) != window_) lost_locked();
    return change_count_;
  }

 private:
  struct Reply {
    Atom type = None;
    int format = 8;
    std::string data;
  };

  struct Outgoing {
    std::string data;
    std::size_t offset = 0;
    Atom type;
  };

  Atom atom(const char* n) { return XInternAtom(d_, n, False); }
  std::string name(Atom a) {
    char* n = XGetAtomName(d_, a);
    if (!n) return {};
    std::string s(n);
    XFree(n);
    return s;
  }

  void wake() {
    char c = 1;
    [[maybe_unused]] auto r = write(wake_write_, &c, 1);
  }

  Status take_ownership_locked() {
    XSetSelectionOwner(d_, clipboard_, window_, CurrentTime);
    // XSetSelectionOwner returns no result, so asking for the owner is the way to learn whether
    // the claim worked. The change count goes up only on success.
    if (XGetSelectionOwner(d_, clipboard_) != window_) {
      owned_ = false;
      return fail("the X server did not give us the clipboard");
    }
    owned_ = true;
    ++change_count_;
    XFlush(d_);
    return {};
  }

  // For replacement by our own write: unlike lost_locked, it does not call ownership_lost on the
  // provider.
  void drop_lazy_locked() { lazy_.reset(); }

  void lost_locked() {
    owned_ = false;
    ++change_count_;
    if (lazy_) lazy_->ownership_lost();
    lazy_.reset();
    entries_.clear();
    entry_atoms_.clear();
    outgoing_.clear();
  }

  // Reads one target from the current owner, following INCR; waits at most `timeout`.
  Result<Reply> convert(Atom target, std::chrono::milliseconds timeout, std::size_t cap = SIZE_MAX) {
    std::unique_lock lock(mutex_);
    // Removes what a timed-out conversion may have left, so it cannot be read as this reply.
    XDeleteProperty(d_, window_, reply_property_);
    pending_ = Pending{};
    pending_.active = true;
    pending_.cap = cap;
    pending_.target = target;
    XConvertSelection(d_, clipboard_, target, reply_property_, window_, CurrentTime);
    XFlush(d_);
    // Xlib calls on this thread may already have moved events from the socket into Xlib's queue,
    // where poll does not see them. The wake makes the worker look there.
    wake();
    // Waiting releases mutex_, which the worker needs to handle the reply. The timeout covers the
    // whole transfer, not one INCR piece.
    bool done = reply_ready_.wait_for(lock, timeout, [&] { return pending_.done; });
    // From here on the worker ignores late events for this request.
    pending_.active = false;
    if (!done) return fail("the clipboard owner did not answer in time");
    if (pending_.too_large) return fail("too large");
    if (pending_.refused) return fail("refused");
    return std::move(pending_.reply);
  }

  // Takes the reply property off our window; false when it was not there.
  bool take_property(Reply& reply, bool append) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // The True argument deletes the property once it is read, which in an INCR transfer tells the
    // owner to send the next piece.
    if (XGetWindowProperty(d_, window_, reply_property_, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success)
      return false;
    std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    std::string chunk(reinterpret_cast<char*>(data), data ? count * unit : 0);
    if (data) XFree(data);
    if (!append) reply.type = type, reply.format = format;
    reply.data += chunk;
    return type != None;
  }

  void on_selection_notify(const XSelectionEvent& e) {
    // A late answer to an earlier, timed-out request is not this one's.
    if (!pending_.active || pending_.done || e.target != pending_.target) return;
    if (e.property == None) {
      pending_.refused = pending_.done = true;
      reply_ready_.notify_all();
      return;
    }
    Reply head;
    take_property(head, false);
    // An INCR property carries a size hint and no content, so head is dropped and the pieces are
    // gathered in on_own_property.
    if (head.type == incr_) {
      pending_.incr = true;  // deleting the property above started the transfer
      return;
    }
    pending_.reply = std::move(head);
    if (pending_.reply.data.size() > pending_.cap) pending_.too_large = true;
    pending_.done = true;
    reply_ready_.notify_all();
  }

  void on_own_property(const XPropertyEvent& e) {
    // Our own deletions raise PropertyNotify as well, so only new values count.
    if (e.atom != reply_property_ || e.state != PropertyNewValue || !pending_.active || !pending_.incr ||
        pending_.done)
      return;
    Reply piece;
    take_property(piece, false);
    // A zero-length piece marks the end of an INCR transfer.
    if (piece.data.empty()) {
      pending_.done = true;
      reply_ready_.notify_all();
      return;
    }
    if (pending_.reply.data.empty()) pending_.reply.type = piece.type, pending_.reply.format = piece.format;
    pending_.reply.data += piece.data;
    // Gives up as soon as the gathered pieces pass the cap, without waiting for the rest.
    if (pending_.reply.data.size() > pending_.cap) {
      pending_.too_large = pending_.done = true;
      reply_ready_.notify_all();
    }
  }

  // An empty result makes answer refuse the request. TEXT leaves the encoding to the owner, so its
  // data is labelled UTF8_STRING.
  std::optional<std::string> data_for(Atom target, Atom& type) {
    type = target;
    if (lazy_) {
      // By KDE's convention this value asks clipboard managers to keep the content out of their
      // history.
      if (target == password_hint_) return std::string("secret");
      if (target == utf8_ || target == text_plain_utf8_ || target == text_) {
        type = target == text_ ? utf8_ : target;
        return lazy_->provide();
      }
      if (target == XA_STRING) return to_latin1(lazy_->provide());
      return std::nullopt;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entry_atoms_[i] != target) continue;
      if (target == text_) type = utf8_;
      return entries_[i].data;
    }
    return std::nullopt;
  }

  void answer(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d_;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    // None tells the requestor it was refused; the branches below replace it once they have
    // written the property.
    reply.property = None;
    // Older clients may send no property; the ICCCM convention is then to use the target atom as
    // its name.
    Atom property = r.property == None ? r.target : r.property;
    if (owned_ && r.selection == clipboard_) {
      if (r.target == targets_) {
        std::vector<Atom> list{targets_, timestamp_};
        if (lazy_)
          list.insert(list.end(), {utf8_, text_plain_utf8_, XA_STRING, text_, password_hint_});
        else
          list.insert(list.end(), entry_atoms_.begin(), entry_atoms_.end());
        XChangeProperty(d_, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.property = property;
      } else if (r.target == timestamp_) {
        long t = 0;
        XChangeProperty(d_, r.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
        reply.property = property;
      } else {
        Atom type;
        if (auto data = data_for(r.target, type)) {
          if (data->size() > kIncrChunk) {
            long size = static_cast<long>(data->size());
            // Selected before the INCR property is written, so that the requestor's deletion of
            // it, which asks for the first piece, is not missed.
            XSelectInput(d_, r.requestor, PropertyChangeMask);
            XChangeProperty(d_, r.requestor, property, incr_, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&size), 1);
            // Keyed by window and property, so transfers to different properties of one window
            // keep separate offsets.
            outgoing_[{r.requestor, property}] = Outgoing{std::move(*data), 0, type};
          } else {
            XChangeProperty(d_, r.requestor, property, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
          }
          reply.property = property;
        }
      }
    }
    // Sent for refusals too, or the requestor would wait until its own timeout.
    XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d_);
  }

  // Sends one piece each time the requestor deletes the last one. For 300 KiB the pieces are 128,
  // 128 and 44 KiB, then an empty one, which ends the transfer and removes its record.
  void on_requestor_property(const XPropertyEvent& e) {
    if (e.state != PropertyDelete) return;
    auto it = outgoing_.find({e.window, e.atom});
    if (it == outgoing_.end()) return;
    Outgoing& out = it->second;
    std::size_t n = std::min(kIncrChunk, out.data.size() - out.offset);
    XChangeProperty(d_, e.window, e.atom, out.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(out.data.data() + out.offset), static_cast<int>(n));
    if (n == 0) {
      outgoing_.erase(it);
      XSelectInput(d_, e.window, NoEventMask);
    } else {
      out.offset += n;
    }
    XFlush(d_);
  }

  void run() {
    pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_read_, POLLIN, 0}};
    while (!stop_) {
      // The timeout bounds how long events already in Xlib's queue can wait when neither
      // descriptor becomes readable.
      poll(fds, 2, 100);
      if (fds[1].revents & POLLIN) {
        char buf[64];
        [[maybe_unused]] auto r = read(wake_read_, buf, sizeof buf);
      }
      std::lock_guard lock(mutex_);
      // Emptied completely before polling again, because queued events no longer make the socket
      // readable.
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        switch (ev.type) {
          case SelectionRequest: answer(ev.xselectionrequest); break;
          case SelectionClear:
            if (ev.xselectionclear.selection == clipboard_ && owned_) lost_locked();
            break;
          case SelectionNotify: on_selection_notify(ev.xselection); break;
          case PropertyNotify:
            if (ev.xproperty.window == window_)
              on_own_property(ev.xproperty);
            else
              on_requestor_property(ev.xproperty);
            break;
          default: break;
        }
      }
    }
  }

  // Shared by convert, which resets it for a request, and the worker, which fills it in; both hold
  // mutex_. Refused and too_large are set together with done, so one wait covers every outcome but
  // the timeout.
  struct Pending {
    bool active = false, done = false, incr = false, refused = false, too_large = false;
    std::size_t cap = SIZE_MAX;
    Atom target = None;
    Reply reply;
  };

  Display* d_;
  int wake_read_, wake_write_;
  Window window_;
  Atom clipboard_, targets_, timestamp_, multiple_, incr_, utf8_, text_plain_utf8_, text_, password_hint_,
      reply_property_;
  std::mutex mutex_;       // every Xlib call and the state below
  std::mutex read_mutex_;  // one conversion at a time
  std::condition_variable reply_ready_;
  Pending pending_;
  bool owned_ = false;
  std::int64_t change_count_ = 0;
  std::vector<ClipboardEntry> entries_;
  std::vector<Atom> entry_atoms_;
  std::shared_ptr<LazyText> lazy_;
  std::map<std::pair<Window, Atom>, Outgoing> outgoing_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Clipboard>> open_x11_clipboard() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return fail("cannot open the X display");
  int pipe_fds[2];
  // Non-blocking, so wake cannot hang on a full pipe; the bytes already in it are enough to wake
  // the thread.
  if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    XCloseDisplay(d);
    return fail("cannot create the clipboard's wake pipe");
  }
  {
    std::lock_guard lock(g_displays_mutex);
    g_our_displays.push_back(d);
    static std::once_flag once;
    // Installed once per process: a second call would get our own handler back as the previous
    // one, and it would then call itself without end.
    std::call_once(once, [] { g_previous_handler = XSetErrorHandler(ignore_our_errors); });
  }
  return std::unique_ptr<Clipboard>(std::make_unique<X11Clipboard>(d, pipe_fds[0], pipe_fds[1]));
}

}  // namespace vorsaline::platform
