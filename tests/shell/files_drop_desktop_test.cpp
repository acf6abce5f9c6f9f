// Files dropped on the settings window the way a file manager drops them: a GTK window of the test
// offers a text/uri-list and the pointer drags it onto the page with XTest. The shell's drop
// handlers keep this machine's files, decoded, and the Files section routes what arrives: several
// files to the media queue, one file to a single run.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "tests/shell/desktop_window_kit.h"
#include "tests/support/xdotool.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::app {
namespace shell_files_drop_desktop_test {
namespace {

using namespace std::chrono_literals;
using desktop_kit::Geometry;
using desktop_kit::SettingsWindow;
using testing::output_of;

// A small window that offers `list` as text/uri-list to whoever it is dragged onto. It lives on the
// main loop's thread: every call goes through the shell's post and waits for it.
class DragSource {
 public:
  explicit DragSource(platform::Shell& shell) : shell_(shell) {
    on_main([this] {
      window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(window_), "drag source");
      gtk_window_set_default_size(GTK_WINDOW(window_), 160, 120);
      GtkWidget* area = gtk_event_box_new();
      gtk_container_add(GTK_CONTAINER(window_), area);
      GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
      gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
      g_signal_connect(area, "drag-data-get", G_CALLBACK(&DragSource::on_data_get), &list_);
      gtk_window_move(GTK_WINDOW(window_), 900, 80);
      gtk_widget_show_all(window_);
    });
  }
  ~DragSource() {
    on_main([this] { gtk_widget_destroy(window_); });
  }

  void offer(std::string list) {
    on_main([this, list = std::move(list)] { list_ = list; });
  }

 private:
  static void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer list) {
    const auto& text = *static_cast<std::string*>(list);
    gtk_selection_data_set(data, gdk_atom_intern_static_string("text/uri-list"), 8,
                           reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
  }

  void on_main(std::function<void()> job) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    ASSERT_TRUE(shell_.post([job = std::move(job), done] {
      job();
      done->set_value();
    }));
    finished.wait();
  }

  platform::Shell& shell_;
  GtkWidget* window_ = nullptr;
  std::string list_;
};

Geometry centre_of(const std::string& window) {
  auto g = desktop_kit::geometry_of(window);
  EXPECT_TRUE(g) << window;
  return g ? Geometry{g->x + g->width / 2, g->y + g->height / 2, 0, 0} : Geometry{};
}

// Presses on `from`, moves in small steps to `to` and lets go, as a hand would.
void drag(const Geometry& from, const Geometry& to) {
  auto move = [](int x, int y) { ASSERT_TRUE(testing::move_pointer_to(x, y)); };
  move(from.x, from.y);
  ASSERT_TRUE(output_of("xdotool mousedown 1"));
  constexpr int steps = 24;
  for (int i = 1; i <= steps; ++i) {
    move(from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps);
    std::this_thread::sleep_for(30ms);
  }
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(output_of("xdotool mouseup 1"));
}

// Every drag-drop event the page hears, in order.
constexpr const char* kRecordDrops =
    "(() => { const heard = window.__vorsalineEvent; window.__drops = [];"
    " window.__vorsalineEvent = (m) => { if (m.event === 'drag-drop') window.__drops.push(m.payload); return heard(m); };"
    " return true; })()";

TEST(FilesDropDesktop, DroppedFilesReachThePageAsThisMachinesDecodedPaths) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES"}) ::unsetenv(name);
  ::setenv("LANG", "en_US.UTF-8", 1);
  testing::TempDir root;
  const auto in = root.path() / "dropped files";
  std::filesystem::create_directories(in);
  const std::vector<std::string> names = {"A talk with spaces.wav", "Grüße & more.wav", "100% loud.wav"};
  for (const auto& name : names) std::ofstream(in / name) << "not really audio";
  const std::string escaped_dir = [&] {
    std::string out;
    for (char c : in.string()) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
  }();

  SettingsWindow::run(root.path(), [&](SettingsWindow& window) {
    ASSERT_TRUE(output_of("timeout 10 xdotool windowmove --sync " + window.window() + " 0 0"));
    ASSERT_TRUE(window.resize(800, 600));
    ASSERT_TRUE(window.navigate("media"));
    ASSERT_TRUE(window.ask(kRecordDrops));
    DragSource source(window.app().shell());
    std::optional<std::string> source_window;
    for (int i = 0; i < 50 && !source_window; ++i, std::this_thread::sleep_for(100ms))
      source_window = desktop_kit::find_window("drag source", ::getpid());
    ASSERT_TRUE(source_window);

    // Comments, another host, other schemes and a query are not files of this machine.
    source.offer("# from the test's file manager\r\n"
                 "file://" + escaped_dir + "/A%20talk%20with%20spaces.wav\r\n"
                 "file://localhost" + escaped_dir + "/Gr%C3%BC%C3%9Fe%20%26%20more.wav\r\n"
                 "file://fileserver/srv/share/remote.wav\r\n"
                 "https://example.com/talk.mp3\r\n"
                 "smb://fileserver/share/other.wav\r\n"
                 "file://" + escaped_dir + "/x.wav?version=2\r\n"
                 "FILE://" + escaped_dir + "/100%25%20loud.wav\r\n");
    drag(centre_of(*source_window), centre_of(window.window()));
    ASSERT_TRUE(window.wait_until("window.__drops.some((d) => d.type === 'drop')")) << "no drop reached the page";
    auto drops = window.ask("window.__drops");
    ASSERT_TRUE(drops) << drops.error();
    Json expected = Json::array();
    for (const auto& name : names) expected.push_back(in.string() + "/" + name);
    const Json& drop = drops->back();
    EXPECT_EQ(drop["paths"], expected);
    // Told once that files are over the page, however often the pointer moved.
    int over = 0;
    for (const auto& d : *drops) over += d["type"] == "over";
    EXPECT_EQ(over, 1) << drops->dump();
    EXPECT_EQ(window.ask("document.querySelector('.media-drop[data-drag-over]') === null"), Json(true));

    // Three files went to the queue, each line named by its file and titled by its full path.
    ASSERT_TRUE(window.wait_until("document.querySelectorAll('.media-job').length === 3"));
    EXPECT_EQ(window.ask("[...document.querySelectorAll('.media-job-name')].map((n) => [n.textContent, n.title])"),
              Json::array({Json::array({names[0], expected[0]}), Json::array({names[1], expected[1]}),
                           Json::array({names[2], expected[2]})}));

    // One file is transcribed on the page: its path fills the link field.
    ASSERT_TRUE(window.ask("(window.__drops = [], true)"));
    source.offer("https://example.com/not-a-file.mp3\r\nfile://" + escaped_dir + "/A%20talk%20with%20spaces.wav\r\n");
    drag(centre_of(*source_window), centre_of(window.window()));
    ASSERT_TRUE(window.wait_until("window.__drops.some((d) => d.type === 'drop')")) << "the second drop never arrived";
    EXPECT_EQ(window.ask("window.__drops.at(-1).paths"), Json::array({expected[0]}));
    EXPECT_TRUE(window.wait_until("document.querySelector('.media-link').value === " + Json(expected[0]).dump()));
    // The file holds no audio: the run fails, in the core's words on the page.
    EXPECT_TRUE(window.wait_until("document.querySelector('.media-failure') !== null"));
  });
}

}  // namespace
}  // namespace shell_files_drop_desktop_test
}  // namespace vorsaline::app
