// The helpers of bench/desktop run their GTK loop until SIGTERM.
#pragma once

#include <glib-unix.h>
#include <gtk/gtk.h>

inline void quit_on_sigterm() {
  g_unix_signal_add(
      SIGTERM,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_CONTINUE;
      },
      nullptr);
}
