// replaced by the real module at merge
#include "apps/pbap_inst.h"

std::atomic<PbapInst *> g_PbapInst{nullptr};
