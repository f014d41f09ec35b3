// Binder pool and mixer of the call-audio path. This machine has no sound
// card, so a mixer write is only logged.
#include "apps/audio_app.h"

#include "core/dovra_log.h"
#include "platform/binder_pool.h"

void start_binder_thread_pool()
{
    plat_start_binder_thread_pool();
}

int mixerSetValue(void *mixer, int id, int value)
{
    DLOGD("%s card(0) ctl(%d) value(%d)\n", __func__, id, value);
    return 0;
}
