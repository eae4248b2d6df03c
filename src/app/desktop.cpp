#include "app/desktop.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include "app/app_context.h"
#include "app/assets.h"
#include "app/gtk_main_window.h"

namespace kv {

bool run_window_until_stopped(int* argc, char*** argv, const sigset_t& stop, bool show) {
  if (!gtk_init_check(argc, argv)) return false;

  // GLib's handlers only post to the main loop. They are in place before the
  // signals are unblocked, and the page's processes start after it, so that
  // they do not inherit the blocked mask.
  const auto quit = [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
  };
  const guint on_int = g_unix_signal_add(SIGINT, quit, nullptr);
  const guint on_term = g_unix_signal_add(SIGTERM, quit, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  {
    GtkMainWindow window(build_app_context(ui_assets()));
    if (show) window.show();
    gtk_main();
  }
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  g_source_remove(on_int);
  g_source_remove(on_term);
  return true;
}

}  // namespace kv
