// replaced by the real module at merge
#include "apps/hfp_voice.h"

#include <cstring>

int audio_out(void *buf, int len)
{
    memset(buf, 0xFF, (size_t)len);
    return 0;
}

void audio_in(const int16_t *mic, const int16_t *ref, int len) {}

void apm_set_unmute_countdown(int seconds) {}
