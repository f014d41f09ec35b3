// Stand-ins for the voice path and the hands-free queries that the device
// threads call, so that the threads run against the platform stand-ins alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace voicefake {

// What the capture thread handed over, and what the playback thread was given.
struct Seen {
    std::atomic<int> framesIn{0};
    std::atomic<int> framesOut{0};
    std::atomic<int> unmuteCountdown{-1};
    std::mutex lock;
    std::vector<int16_t> refs;   // reference samples of every frame in, in order
};

extern Seen seen;
// getHfpAudio_state and getHfpTalking_state answer these.
extern std::atomic<int> audioState;
extern std::atomic<int> talkingState;

void reset();
// The far-end sample audio_out gives at position n of the stream.
int16_t far_sample(uint32_t n);

} // namespace voicefake
