// Stand-in for the media client's player as the ring tone uses it. It plays
// nothing: each call is appended to the event file "/stub/audio/player.txt"
// under the root as one line
//   <monotonic microseconds> <call> [arguments...] -> <status>
// (volumes printed so that they read back exactly). The player keeps the
// platform's states: a data source only after reset, prepare only with one,
// start only once prepared; a call out of turn answers INVALID_OPERATION
// (-38). setDataSource checks that the descriptor is an open regular file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/audio_track.h"

class PlatMediaPlayer {
public:
    static std::shared_ptr<PlatMediaPlayer> create(const PlatAttribution &attribution);
    PlatMediaPlayer(const PlatMediaPlayer &) = delete;
    PlatMediaPlayer &operator=(const PlatMediaPlayer &) = delete;

    int reset();
    int setAudioStreamType(int streamType);
    int setVolume(float left, float right);
    int setDataSource(int fd, int64_t offset, int64_t length);
    int setLooping(bool loop);
    int prepare();
    int start();
    int stop();

private:
    PlatMediaPlayer() = default;
    enum class State { Idle, Initialized, Prepared, Started, Stopped };
    std::mutex lock_;
    State state_ = State::Idle;
};

// Time source of the event lines (microseconds); null restores the monotonic
// clock. Tests that drive the scheduler's clock hand it the same one.
void plat_media_player_set_clock(uint64_t (*nowUs)());
