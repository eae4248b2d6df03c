#include "app/run.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/app_context.h"
#include "app/assets.h"
#include "app/autostart.h"
#include "app/commands/dispatch.h"
#include "app/gtk_main_window.h"
#include "app/instance_guard.h"
#include "app/setup.h"
#include "app/stack_thread.h"
#include "app/start_hidden.h"
#include "app/stop_signals.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "update/curl_updater.h"
#include "update/update_state.h"
#include "veveruv/runtime.h"

namespace kv {

namespace {

constexpr std::string_view kCannotStart = "no se pudo iniciar Kavri Veveruv";
constexpr int kFatalExit = 101;

std::optional<std::string> process_env(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

// Set once the log file is in place: a start at log-in has no terminal, so
// a fatal stop is also written there.
bool g_log_ready = false;

// Other threads may still run: nothing is torn down.
[[noreturn]] void fatal(const std::string& text) {
  if (g_log_ready) {
    log_error(kLogApp, "{}", text);
    flush_log();
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  ::_exit(kFatalExit);
}

[[noreturn]] void cannot_start(std::string_view reason) {
  fatal(std::string(kCannotStart) + ": " + std::string(reason));
}

// Our own descriptors are opened close-on-exec; some libraries' are not (the
// JavaScript engine keeps /dev/urandom open). Once they have started, every
// descriptor is marked, so that no program started later (a browser through
// xdg-open, the update helper) holds one of ours.
void mark_all_close_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
}

int run_program(int argc, char** argv) {
  // Before anything else, and with nothing logged.
  const std::span<const char* const> args(const_cast<const char* const*>(argv) + (argc > 0 ? 1 : 0),
                                          argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
  const bool start_hidden = decide_start_hidden(args, update_marker_path(), *system_clock());

  // Before any thread starts, so that each takes the blocked signals.
  StopSignals stop;

  // The single-instance guard. A second launch ends here.
  auto folder = instance_folder(process_env, ::getuid());
  if (!folder) cannot_start(folder.error());
  auto guard = InstanceGuard::acquire(*folder);
  if (!guard) cannot_start(guard.error());
  if (!(*guard)->first()) {
    (*guard)->hand_over(process_env("DESKTOP_STARTUP_ID").value_or(""));
    return EXIT_SUCCESS;
  }

  init_log_file(default_log_dir());
  g_log_ready = true;

  Autostart autostart(autostart_entry_path(process_env), program_path(), std::string(PackageInfo{}.description));

  // The updater: the description's endpoint and key, unless
  // KAVRI_VEVERUV_UPDATE_ENDPOINT and _PUBKEY replace them. `stopping` ends
  // a transfer under way when the program stops.
  const UpdaterSettings built_in;
  auto update_settings = curl_updater_settings(process_env, built_in.endpoint, built_in.public_key, kAppVersion);
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  update_settings.stop = stopping;
  UpdateApp updater{curl_updater_factory(std::move(update_settings)), update_marker_path()};

  // The description, on a thread with a deep stack; its icon warning, if
  // any, reaches the log.
  std::optional<AppContext> context;
  if (auto built = run_on_stack(kDescriptionStackBytes, [&] { context = build_app_context(ui_assets()); });
      !built) {
    if (built.error().kind == StackThreadError::Kind::CannotCreate) {
      fatal("unable to create thread with 8MiB stack: " + built.error().text);
    }
    fatal("building the application description failed: " + built.error().text);
  }
  if (stop.stopped()) return EXIT_SUCCESS;

  if (!gtk_init_check(&argc, &argv)) cannot_start("cannot open display");

  Runtime runtime(2, 8);
  {
    // The page's processes start with the window: they must not inherit the
    // blocked signals. Until the loop runs, a signal still reaches the start
    // watch, through its handler.
    pthread_sigmask(SIG_UNBLOCK, &stop.set(), nullptr);
    std::vector<RgbaImage> icon = context->icon;  // the tray's too
    GtkMainWindow window(std::move(*context));
    App app(&window, autostart, std::move(updater), runtime, std::move(icon));
    window.on_command(
        [&app](std::string message, PageReply reply) { handle_page_message(app, message, std::move(reply)); });
    (*guard)->serve(nullptr, [&app](std::string startup_id) { on_second_instance(app, startup_id); });
    runtime.start();

    if (auto hooked = setup_app(app, start_hidden, stop.token()); !hooked) cannot_start(hooked.error());
    stop.end_start_watch();
    mark_all_close_on_exec();

    if (!stop.stopped()) {
      // GLib's handlers only post to the main loop.
      const auto quit = [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_CONTINUE;
      };
      g_unix_signal_add(SIGINT, quit, nullptr);
      g_unix_signal_add(SIGTERM, quit, nullptr);
      // A signal between the end of the watch and GLib's handlers.
      if (!stop.came()) gtk_main();
    }
    log_info(kLogApp, "Kavri Veveruv se detiene");
    // A transfer under way ends at once; its answer must reach the runtime
    // before the runtime goes. The tasks end before the window and the
    // application they reach.
    stopping->store(true);
    runtime.stop();
    if (const auto state = app.state(); state && state->update) state->update->network().join();
  }
  return EXIT_SUCCESS;
}

}  // namespace

void run(int argc, char** argv) { std::exit(run_program(argc, argv)); }

}  // namespace kv
