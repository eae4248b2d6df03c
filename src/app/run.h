// The program's start-up body, in its fixed order: the start-hidden rule,
// the single-instance guard (a second launch hands over to the running copy
// and ends with 0 here, having built and logged nothing), the log, the
// start-with-session registration, the updater, the application
// description (on a thread with an 8 MiB stack), the display, the window
// "main" (hidden), the set-up hook, and then the main loop until SIGINT or
// SIGTERM (exit code 0).
//
// A fatal stop writes its text on standard error and ends with 101: the
// guard's folder unusable, the description not built, no display, the set-up
// hook failed.
#pragma once

namespace kv {

[[noreturn]] void run(int argc, char** argv);

}  // namespace kv
