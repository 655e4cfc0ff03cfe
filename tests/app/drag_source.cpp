// drag_source URI...: a window titled "drag source" whose whole area can be
// dragged, offering the given URIs as text/uri-list, as a file manager does
// when files are dragged out of it. A test drives the drag with xdotool
// (press, move onto the target, release); GTK speaks XDND with the target.
// Prints "drag began" once the press and moves have started a drag, "drop
// accepted" when the target under the pointer says it takes the drop, and
// "drag ended" when the drag is over, so that the test waits for each.
#include <gtk/gtk.h>

#include <cstdio>

namespace {

char** uris = nullptr;

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  gtk_selection_data_set_uris(data, uris);
}

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void on_action_changed(GdkDragContext*, GdkDragAction action, gpointer) {
  if (action != 0) say("drop accepted");
}

void on_drag_begin(GtkWidget*, GdkDragContext* context, gpointer) {
  g_signal_connect(context, "action-changed", G_CALLBACK(on_action_changed), nullptr);
  say("drag began");
}

void on_drag_end(GtkWidget*, GdkDragContext*, gpointer) {
  say("drag ended");
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: drag_source URI...\n");
    return 2;
  }
  uris = argv + 1;  // argv ends with a null pointer
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_container_add(GTK_CONTAINER(area), gtk_label_new("files"));
  const GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(area, "drag-begin", G_CALLBACK(on_drag_begin), nullptr);
  g_signal_connect(area, "drag-end", G_CALLBACK(on_drag_end), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
