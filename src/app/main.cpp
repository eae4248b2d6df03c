// kavri-veveruv: the local device agent of the Kavri point of sale.
#include <cstdlib>
#include <string_view>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

int main(int argc, char** argv) {
  bool hidden = false;
  for (int i = 1; i < argc; ++i) hidden = hidden || std::string_view(argv[i]) == "--hidden";
  kv::init_log_file(kv::default_log_dir());
  const auto data_dir = kv::veveruv_data_dir();
  kv::log_info(kv::kLogApp, "Kavri Veveruv en {} (carpeta de datos {}){}", kv::machine_name(),
               data_dir.string(), hidden ? ", sin ventana" : "");
  return EXIT_SUCCESS;
}
