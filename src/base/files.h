// File helpers: the data folder and the atomic file write that every file of
// the station goes through (settings, job files, markers).
#pragma once

#include <expected>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace kv {

namespace fs = std::filesystem;

// The data folder: APPDATA joined with "Kavri Veveruv"; when APPDATA is unset
// or empty, HOME joined with ".local/share/Kavri Veveruv"; when neither is
// there, the relative "Kavri Veveruv". Never fails, creates nothing.
[[nodiscard]] fs::path veveruv_data_dir_from(const EnvLookup& env);
[[nodiscard]] fs::path veveruv_data_dir();

// The update marker "actualizando" in the data folder: written just before
// an update installs, so that the next start comes up hidden.
[[nodiscard]] inline fs::path update_marker_path() { return veveruv_data_dir() / "actualizando"; }

// Replaces the target's content atomically and durably: creates the folder,
// writes ".{name}.{32 hex digits}.tmp" beside the target, flushes it to the
// disk, renames it over the target and flushes the folder. On any failure the
// temporary file is removed and the target is left as it was. The error is
// the operating system's text.
[[nodiscard]] std::expected<void, std::string> write_file_atomic(const fs::path& target, std::string_view bytes);

// One file of write_files_atomic.
struct FileWrite {
  fs::path target;
  std::string_view bytes;
};
// Writes each file as write_file_atomic does, with the flushes shared: every
// temporary file is written, then all are flushed to disk at once, then each
// is moved over its target, and each folder is flushed once at the end. One
// result per file, in order; a file that fails leaves its target as it was
// and does not stop the others.
[[nodiscard]] std::vector<std::expected<void, std::string>> write_files_atomic(std::span<const FileWrite> files);

// The temporary file name that write_file_atomic uses for a target name.
[[nodiscard]] std::string atomic_temp_name(const fs::path& target);

// Reads a whole regular file (a link is followed) of at most max_bytes.
// Anything else is refused without waiting or reading on: a FIFO, a device,
// a folder, a file that is or grows larger than the cap. The error is the
// operating system's text or says which of these it was, and `not_found`
// tells a missing file apart from one that cannot be read.
struct ReadError {
  bool not_found = false;
  std::string text;
};
[[nodiscard]] std::expected<std::string, ReadError> read_whole_file(
    const fs::path& path, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// One entry of a folder listing: its path, or why it could not be read.
using FolderEntry = std::expected<fs::path, std::string>;

// The entries of a folder ("." and ".." left out), in the order the file
// system gives them. An entry that cannot be read stands as its error in the
// list and the listing goes on; a folder that keeps failing ends the list
// after a few errors in a row. Fails only when the folder cannot be opened.
[[nodiscard]] std::expected<std::vector<FolderEntry>, std::string> list_folder(const fs::path& folder);

}  // namespace kv
