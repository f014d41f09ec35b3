// replaced by the real module at merge
#include "apps/hfp_audio_dev.h"

#include "core/command_handlers.h"

int kelvor4093_android12_apm_start(void *)
{
    return 0;
}

int kelvor4093_android12_apm_stop(void *)
{
    return 0;
}

int apm_hk_write(void *, const void *, int len)
{
    return len;
}

int apm_hk_get_delay(void *)
{
    return g_dovra_aecdelay;
}

void hfp_audio_vol(float) {}
