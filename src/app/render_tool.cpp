// veveruv-render: writes to standard output the exact bytes that the print
// worker would send for a job file and a settings file. A developer tool for
// bringing up a new printer model:
//
//   veveruv-render --job jobs/X.json --config config.json > out.bin
//
// The job's image file is read from beside the job file. Failures print the
// renderer's Spanish message and exit 1.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "config/config_file.h"
#include "devices/inventory.h"
#include "jobs/job.h"
#include "veveruv/render_job.h"

namespace {

int fail(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path job_path, config_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--job") job_path = argv[i + 1];
    else if (flag == "--config") config_path = argv[i + 1];
  }
  if (job_path.empty()) return fail("Uso: veveruv-render --job TRABAJO.json [--config config.json]");

  auto job_bytes = kv::read_whole_file(job_path, kv::kMaxJobFileBytes);
  if (!job_bytes) return fail("No se pudo leer el trabajo: " + job_bytes.error().text);
  auto job = kv::read_job_meta(*job_bytes);
  if (!job) return fail("El trabajo no es válido: " + job.error());

  kv::Config settings = kv::default_config();
  if (!config_path.empty()) {
    auto config_bytes = kv::read_whole_file(config_path, kv::kMaxConfigFileBytes);
    if (!config_bytes) return fail("No se pudo leer la configuración: " + config_bytes.error().text);
    auto config = kv::read_config_text(*config_bytes);
    if (!config) return fail("La configuración no es válida: " + config.error());
    settings = std::move(*config);
  }

  // No network scan here: a network printer is named by its address.
  const std::string printer_name = kv::device_display_name({}, job->device_id);
  const auto bytes = kv::render_job(*job,
                                    kv::RenderInputs{settings, job_path.parent_path(), printer_name,
                                                     kv::machine_name(), kv::system_clock()->now_unix_ms()});
  if (!bytes) return fail(bytes.error());
  return write_all(STDOUT_FILENO, *bytes) ? 0 : fail("No se pudo escribir la salida.");
}
