// The floor of bench/desktop: the least a GTK + WebKitGTK program does to
// show an empty page. Writes "ready" on fd 3 at load-finished, then runs
// until SIGTERM.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "quit_on_sigterm.h"

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 1;
  quit_on_sigterm();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 440, 640);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) (void)!::write(3, "ready\n", 6);
                   }),
                   nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>floor</title>", nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
