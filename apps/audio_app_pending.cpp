// replaced by the real module at merge
#include "apps/audio_app.h"

int mixerGetValue(void *, int)
{
    return -1;
}
