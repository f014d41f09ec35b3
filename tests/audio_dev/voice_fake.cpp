/*
 * Feeds the playback thread a predictable far-end signal and keeps the reference samples the
 * capture thread hands back, so that the two can be compared by stream position. Playback moves
 * one shared position on, capture appends under a lock, and reset() starts everything over.
 */
#include "voice_fake.h"

#include "apps/hfp_app.h"
#include "apps/hfp_voice.h"

namespace voicefake {

Seen seen;
std::atomic<int> audioState{HFP_AUDIO_ON};
std::atomic<int> talkingState{1};

namespace {
std::atomic<uint32_t> g_outPos{0};
}

void reset()
{
    seen.framesIn = 0;
    seen.framesOut = 0;
    seen.unmuteCountdown = -1;
    std::lock_guard<std::mutex> g(seen.lock);
    seen.refs.clear();
    g_outPos = 0;
    audioState = HFP_AUDIO_ON;
    talkingState = 1;
}

// A sawtooth that no silence or echo of zeros can be mistaken for.
int16_t far_sample(uint32_t n) { return (int16_t)(1000 + (n % 97) * 100); }

} // namespace voicefake

int audio_out(void *buf, int len)
{
    int16_t *s = static_cast<int16_t *>(buf);
    // len counts bytes, two per sample; claiming the whole range in one atomic step keeps
    // overlapping calls from getting the same positions.
    uint32_t base = voicefake::g_outPos.fetch_add((uint32_t)len / 2);
    for (int i = 0; i < len / 2; i++)
        s[i] = voicefake::far_sample(base + (uint32_t)i);
    voicefake::seen.framesOut++;
    return 1;
}

void audio_in(const int16_t *mic, const int16_t *ref, int len)
{
    {
        std::lock_guard<std::mutex> g(voicefake::seen.lock);
        voicefake::seen.refs.insert(voicefake::seen.refs.end(), ref, ref + len / 2);
    }
    voicefake::seen.framesIn++;
}

void apm_set_unmute_countdown(int seconds) { voicefake::seen.unmuteCountdown = seconds; }

int getHfpAudio_state() { return voicefake::audioState.load(); }
int getHfpTalking_state() { return voicefake::talkingState.load(); }

int g_dovra_aecdelay = 0;
