// A GTK window with one text view that takes the keyboard focus, for tests of typing and pasting.
// Prints "ready <window id>" once shown; on each line "dump" from stdin it prints the view's text
// followed by a line "<END>". "quit" ends it.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

namespace {

GtkTextBuffer* g_buffer = nullptr;

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize len = 0;
  if (g_io_channel_read_line(channel, &line, &len, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  if (std::strncmp(line, "dump", 4) == 0) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(g_buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(g_buffer, &start, &end, FALSE);
    std::printf("%s\n<END>\n", text);
    std::fflush(stdout);
    g_free(text);
  } else if (std::strncmp(line, "clear", 5) == 0) {
    gtk_text_buffer_set_text(g_buffer, "", 0);
    std::printf("<END>\n");
    std::fflush(stdout);
  } else if (std::strncmp(line, "quit", 4) == 0) {
    gtk_main_quit();
  }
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
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  GtkWidget* view = gtk_text_view_new();
  g_buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  g_timeout_add(200, announce, window);
  gtk_main();
  return 0;
}
