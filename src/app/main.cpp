// kavri-veveruv: the local device agent of the Kavri point of sale. The
// start-up order is app/run.h's.
#include "app/run.h"

int main(int argc, char** argv) { kv::run(argc, argv); }
