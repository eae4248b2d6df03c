// The desktop side of the program until the full start-up lands: opens the
// display, creates the window "main" with the compiled-in page, shows it
// unless the start is hidden, and runs the GTK main loop until SIGINT or
// SIGTERM.
#pragma once

#include <csignal>

namespace kv {

// Returns false at once, with nothing created, when GTK cannot open a
// display; the caller then runs the station without a window. `stop` holds
// the stop signals, blocked in every thread so far: they are unblocked on
// this thread while the loop runs and blocked again before returning.
bool run_window_until_stopped(int* argc, char*** argv, const sigset_t& stop, bool show);

}  // namespace kv
