// A GTK window with a text entry, a password entry, a button and a second text entry, for tests of
// the focused-field probes. Prints "ready <window id>" once shown. Lines on stdin: "focus text",
// "focus password", "focus button", "focus second", "set <text>" (into the text entry, caret at its
// end), "set second <text>" (the same into the second entry), "caret <n>", "secret <text>" (into
// the password entry), "menu" / "unmenu" (a popup menu, which grabs the keyboard, shown and taken
// down), "where" and "where second" (answer "caret <x> <y> <height>": the entry's caret on the
// screen as GTK draws it), "bounds button" (answers "bounds <x> <y> <width> <height>": the
// button on the screen), each answer before the "ok". Each command answers "ok".
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

GtkWidget* g_text = nullptr;
GtkWidget* g_password = nullptr;
GtkWidget* g_button = nullptr;
GtkWidget* g_second = nullptr;
GtkWidget* g_menu = nullptr;

// Where a widget's origin is on the screen.
void screen_origin(GtkWidget* widget, int x, int y, int* sx, int* sy) {
  int tx = 0, ty = 0, ox = 0, oy = 0;
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  gtk_widget_translate_coordinates(widget, top, x, y, &tx, &ty);
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  *sx = ox + tx;
  *sy = oy + ty;
}

void print_caret(GtkWidget* widget) {
  GtkEntry* entry = GTK_ENTRY(widget);
  const gchar* text = gtk_entry_get_text(entry);
  const int byte = static_cast<int>(g_utf8_offset_to_pointer(text, gtk_editable_get_position(GTK_EDITABLE(widget))) - text);
  PangoRectangle strong{};
  pango_layout_get_cursor_pos(gtk_entry_get_layout(entry), gtk_entry_text_index_to_layout_index(entry, byte), &strong,
                              nullptr);
  int lx = 0, ly = 0, sx = 0, sy = 0;
  gtk_entry_get_layout_offsets(entry, &lx, &ly);
  screen_origin(widget, lx, ly, &sx, &sy);
  std::printf("caret %d %d %d\n", sx + PANGO_PIXELS(strong.x), sy + PANGO_PIXELS(strong.y), PANGO_PIXELS(strong.height));
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize len = 0;
  if (g_io_channel_read_line(channel, &line, &len, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  g_strchomp(line);
  if (std::strcmp(line, "focus text") == 0) {
    gtk_widget_grab_focus(g_text);
  } else if (std::strcmp(line, "focus password") == 0) {
    gtk_widget_grab_focus(g_password);
  } else if (std::strcmp(line, "focus button") == 0) {
    gtk_widget_grab_focus(g_button);
  } else if (std::strcmp(line, "focus second") == 0) {
    gtk_widget_grab_focus(g_second);
  } else if (std::strncmp(line, "set second ", 11) == 0) {
    gtk_entry_set_text(GTK_ENTRY(g_second), line + 11);
    gtk_editable_set_position(GTK_EDITABLE(g_second), -1);
  } else if (std::strncmp(line, "set ", 4) == 0) {
    gtk_entry_set_text(GTK_ENTRY(g_text), line + 4);
    gtk_editable_set_position(GTK_EDITABLE(g_text), -1);
  } else if (std::strncmp(line, "caret ", 6) == 0) {
    gtk_editable_set_position(GTK_EDITABLE(g_text), std::atoi(line + 6));
  } else if (std::strcmp(line, "menu") == 0) {
    gtk_menu_popup_at_widget(GTK_MENU(g_menu), g_button, GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  } else if (std::strcmp(line, "unmenu") == 0) {
    gtk_menu_popdown(GTK_MENU(g_menu));
  } else if (std::strcmp(line, "where") == 0) {
    print_caret(g_text);
  } else if (std::strcmp(line, "where second") == 0) {
    print_caret(g_second);
  } else if (std::strcmp(line, "bounds button") == 0) {
    GtkAllocation a{};
    gtk_widget_get_allocation(g_button, &a);
    int sx = 0, sy = 0;
    screen_origin(g_button, 0, 0, &sx, &sy);
    std::printf("bounds %d %d %d %d\n", sx, sy, a.width, a.height);
  } else if (std::strncmp(line, "secret ", 7) == 0) {
    gtk_entry_set_text(GTK_ENTRY(g_password), line + 7);
  }
  std::printf("ok\n");
  std::fflush(stdout);
  g_free(line);
  return TRUE;
}

gboolean announce(gpointer window) {
  std::printf("ready %lu\n", GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window))));
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "fields");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 120);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  g_text = gtk_entry_new();
  g_password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(g_password), FALSE);
  g_button = gtk_button_new_with_label("Press");
  gtk_box_pack_start(GTK_BOX(box), g_text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), g_password, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), g_button, FALSE, FALSE, 0);
  g_second = gtk_entry_new();
  gtk_box_pack_start(GTK_BOX(box), g_second, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_menu = gtk_menu_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(g_menu), gtk_menu_item_new_with_label("Item"));
  gtk_widget_show_all(g_menu);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(g_text);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  g_timeout_add(200, announce, window);
  gtk_main();
  return 0;
}
