// replaced by the real module at merge
#include <atomic>

#include "apps/hfp_charset.h"

static std::atomic<int> s_downloadType{DOWN_IDLE};

int pbap_GetDownplace()
{
    return s_downloadType.load();
}

void pbap_SetDownplace(int type)
{
    s_downloadType.store(type);
}
