// Installing a new executable over the running one, in two processes.
//
// The running program stages the package as a new executable in a fresh
// 0700 folder beside its own (one file system, so the later rename is
// atomic), starts it detached as `{staged} --finish-update {target}` with a
// pidfd of itself as descriptor 3, and ends with exit code 0. The staged
// program, in that helper mode (the first thing main looks at), waits on the
// pidfd until the old process is gone, renames itself over the target,
// removes the folder and starts the target without arguments. When the swap
// fails it logs the error, deletes the update marker, removes the staged
// copy and starts the old target again.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

inline constexpr std::string_view kFinishUpdateSwitch = "--finish-update";
inline constexpr std::string_view kStagingPrefix = ".kavri-veveruv-update-";

// The running program's executable file.
[[nodiscard]] std::expected<std::filesystem::path, std::string> running_executable();

struct StagedUpdate {
  std::filesystem::path folder;      // beside the target, 0700
  std::filesystem::path executable;  // the package, 0755, flushed to disk
};

// Writes the package into a new folder beside `target` under the target's
// file name (never over an existing file). On a failure nothing is left.
[[nodiscard]] std::expected<StagedUpdate, std::string> stage_update(const std::filesystem::path& target,
                                                                    std::string_view package);
// Removes a staged executable and its folder; failures are ignored.
void discard_staged(const StagedUpdate& staged);

// Starts the staged program in its own session with default signal
// handling, argv {staged, "--finish-update", target}, descriptors 0 to 2 as
// this process has them, a pidfd of this process as descriptor 3 and no
// other descriptor.
[[nodiscard]] std::expected<void, std::string> start_finish_helper(const StagedUpdate& staged,
                                                                   const std::filesystem::path& target);

// Flushes the logs and ends the process at once with exit code 0.
[[noreturn]] void end_for_update();

// The target when argv is exactly {program, "--finish-update", target}.
[[nodiscard]] std::optional<std::filesystem::path> finish_update_target(int argc, char** argv);

// Moves `self`, a staged executable, over `target`: only when self lies in
// a staging folder directly beside the target. Removes the emptied folder.
[[nodiscard]] std::expected<void, std::string> swap_in_update(const std::filesystem::path& self,
                                                              const std::filesystem::path& target);

// The helper mode's body; `marker` is the update marker's path. Never
// returns: it becomes the target (exec), or ends with exit code 1 when not
// even that can start.
[[noreturn]] void finish_update(const std::filesystem::path& target, const std::filesystem::path& marker);

}  // namespace kv
