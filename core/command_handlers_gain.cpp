// Speaker and microphone gain commands.
#include <cstdlib>

#include "apps/audio_app.h"
#include "apps/hfp_app.h"
#include "core/command_handlers_int.h"
#include "core/config_store.h"
#include "core/dovra_log.h"
#include "core/service_globals.h"

// Turns the numbers received for speaker and microphone gain into levels 0 to 3, keeps them in
// service globals and passes them to the write functions. Each handler has its own step table, in
// which two numbers lead to each level. An unknown number keeps the previous level, which is
// written again. The speaker handler stops there, while the microphone handler also sets the gain
// factor and, when getHfpTalking_state is nonzero, the mixer.
struct GainStep {
    int number;   // value the head unit sends
    int level;
};

static const GainStep SPK_STEPS[] = {
    {1, 0}, {12, 0}, {3, 1}, {15, 1}, {5, 2}, {18, 2}, {7, 3}, {22, 3},
};
static const GainStep MIC_STEPS[] = {
    {1, 0}, {13, 0}, {3, 1}, {17, 1}, {5, 2}, {19, 2}, {7, 3}, {22, 3},
};
// Speaker factor of each level, as the voice path applies it when call audio starts.
static const float SPK_FACTORS[] = {0.8f, 1.0f, 2.4f, 2.8f};
// Mixer value of the call microphone and speaker controls for each microphone level.
static const int MIC_MIXER_VALUES[] = {5, 6, 7, 7};
static const float MIC_FACTOR_HIGH = 2.2f;
static const float MIC_FACTOR_NORMAL = 1.0f;

// Matches exactly, without rounding to the nearest step: 4 gives -1 in both tables, and the
// callers then keep the old level.
static int gain_level_of(const GainStep *steps, int n, int number)
{
    for (int i = 0; i < n; i++)
        if (steps[i].number == number)
            return steps[i].level;
    return -1;
}

void ON_VOLUME_UP(const char *arg)
{
    if (!arg[0]) {
        DLOGE("%s error: cur spk set error, becuse NULL", __func__);
        return;
    }
    // Text that is no number becomes 0, which is in neither table and so ends as unknown. "18"
    // gives level 2, logged with factor 2.4.
    int number = atoi(arg);
    int level = gain_level_of(SPK_STEPS, (int)(sizeof(SPK_STEPS) / sizeof(SPK_STEPS[0])), number);
    if (level < 0)
        DLOGE("%s error: cur spk set error, becuse %d unknown", __func__, number);
    else
        g_spkGainLevel = level;
    int cur = g_spkGainLevel;
    dovra_write_spkgain(cur);
    DLOGD("%s cur spk set %f(%d)", __func__, (cur >= 0 && cur <= 3) ? SPK_FACTORS[cur] : 1.0, cur);
}

// Works on the microphone despite its name. An empty argument does not return early: the current
// level is applied and written again. "17" gives level 1, factor 1.0 and mixer value 6; "22" gives
// level 3, factor 2.2 and mixer value 7.
void ON_VOLUME_DOWN(const char *arg)
{
    if (!arg[0]) {
        DLOGE("%s error: cur mic set error, becuse NULL", __func__);
    } else {
        int number = atoi(arg);
        int level = gain_level_of(MIC_STEPS, (int)(sizeof(MIC_STEPS) / sizeof(MIC_STEPS[0])), number);
        if (level < 0)
            DLOGE("%s error: cur mic set error, becuse %d unknown", __func__, number);
        else
            g_micGainLevel = level;
    }
    int cur = g_micGainLevel;
    g_micGainFactor = cur == 3 ? MIC_FACTOR_HIGH : MIC_FACTOR_NORMAL;
    // The range test guards the table index, because the level is a global that may hold something
    // other than a table result.
    if (getHfpTalking_state() && cur >= 0 && cur <= 3) {
        mixerSetValue(nullptr, MIXER_CTL_CALL_MIC_GAIN, MIC_MIXER_VALUES[cur]);
        mixerSetValue(nullptr, MIXER_CTL_CALL_SPK_GAIN, MIC_MIXER_VALUES[cur]);
    }
    DLOGD("%s cur mic set %f(%d)", __func__, g_micGainFactor, cur);
    dovra_write_micgain(cur);
}
