// Binder pool and mixer of the call-audio path. This machine has no sound
// card, so a mixer write is only logged.
#include "apps/audio_app.h"

#include "core/dovra_log.h"
#include "platform/binder_pool.h"

void start_binder_thread_pool()
{
    plat_start_binder_thread_pool();
}

// No sound card control is reached yet: the gain is not applied, and the
// caller is told so.
int mixerSetValue(void *mixer, int id, int value)
{
    DLOGE("%s error: card(0) ctl(%d) value(%d) not applied, no mixer\n", __func__, id, value);
    return -1;
}
