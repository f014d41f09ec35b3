// Not built yet: the snapshot is not split; the request is logged and refused.
#include "surround/engine_setup.h"
#include "surround/zarn_log.h"

void ZarnSplite() { ZLOGI("---------ZarnSplite: snapshot split not available"); }
