// kavri-veveruv: the local device agent of the Kavri point of sale. The
// start-up order is app/run.h's. Started as `--finish-update {target}` it is
// the helper that puts a downloaded update in place of the program
// (update/handover.h).
#include "app/run.h"
#include "base/files.h"
#include "update/handover.h"

int main(int argc, char** argv) {
  // Before anything else: a normal start would consume the update marker.
  if (const auto target = kv::finish_update_target(argc, argv)) {
    kv::finish_update(*target, kv::update_marker_path());
  }
  kv::run(argc, argv);
}
