// The program's window as bench/desktop times it: the description with the
// compiled-in page, the window "main" shown. Writes "ready" on fd 3 at the
// page's load-finished, then runs until SIGTERM.
#include <gtk/gtk.h>
#include <unistd.h>

#include "app/app_context.h"
#include "app/assets.h"
#include "app/gtk_main_window.h"
#include "quit_on_sigterm.h"

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 1;
  quit_on_sigterm();
  kv::GtkMainWindow window(kv::build_app_context(kv::ui_assets()));
  window.on_page_loaded([] { (void)!::write(3, "ready\n", 6); });
  window.show();
  gtk_main();
  return 0;
}
