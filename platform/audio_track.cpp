/*
 * Playback half of the simulated device: write() applies the volume and gives each frame a device
 * frame number from playFrame_, then sends it to the WAV and the shared history. playFrame_ runs
 * ahead of the clock by the frames still queued, and limiting that lead to frames_ is what paces a
 * blocking writer. start() opens a file and sets playFrame_ to the present; stop() closes it and
 * wakes a waiting write. lock_ guards this state and is released during waits.
 */
#include "platform/audio_track.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <unistd.h>

using namespace plat_audio;

namespace {

constexpr int kCallStreamType = 4;
constexpr int kFormatPcm16 = 1;
constexpr uint32_t kMaskStereoOut = 3;

// Silence written for a dry buffer is cut into pieces of this size.
constexpr size_t kSilenceChunk = 160;
constexpr useconds_t kStallUs = 1500000;

} // namespace

int PlatAudioTrack::getMinFrameCount(size_t *frameCount, int streamType, uint32_t sampleRate)
{
    if (!frameCount || streamType != kCallStreamType || sampleRate != kRate)
        return STATUS_BAD_VALUE;
    *frameCount = kMinFrames;
    return STATUS_OK;
}

std::shared_ptr<PlatAudioTrack> PlatAudioTrack::create(const PlatAudioTrackConfig &config)
{
    if (take_fault("plat.audio.track_create_fail"))
        return nullptr;
    return std::shared_ptr<PlatAudioTrack>(new PlatAudioTrack(config));
}

PlatAudioTrack::PlatAudioTrack(const PlatAudioTrackConfig &config) : config_(config)
{
    frames_ = config.frameCount ? config.frameCount : kMinFrames;
    neverStops_ = setting_int("plat.audio.track_never_stops", 0) == 1;
    bool args = config.streamType == kCallStreamType && config.sampleRate == kRate &&
                config.format == kFormatPcm16 && config.channelMask == kMaskStereoOut && frames_ >= kMinFrames;
    if (!args)
        initStatus_ = STATUS_BAD_VALUE;
    else if (take_fault("plat.audio.track_init_fail"))
        initStatus_ = STATUS_NO_INIT;
    else
        initStatus_ = STATUS_OK;
}

PlatAudioTrack::~PlatAudioTrack() = default;

int PlatAudioTrack::start()
{
    std::lock_guard<std::mutex> g(lock_);
    if (initStatus_ != STATUS_OK)
        return STATUS_NO_INIT;
    // Starting a running track keeps its file and position and takes no stall fault.
    if (playing_)
        return STATUS_OK;
    wav_.open_next("track", 2);
    playing_ = true;
    fed_ = false;
    stall_ = take_fault("plat.audio.track_stall");
    playFrame_ = frame_now();
    return STATUS_OK;
}

void PlatAudioTrack::stop()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        playing_ = false;
        // Closed under the lock, so no write() is in the middle of an append.
        wav_.close();
    }
    wake_.notify_all();
}

bool PlatAudioTrack::stopped() const
{
    std::lock_guard<std::mutex> g(lock_);
    return !playing_ && !neverStops_;
}

int PlatAudioTrack::setVolume(float left, float right)
{
    // Phrased as a negated range test so that NaN, which fails every comparison, is refused too.
    if (!(left >= 0.0f && left <= 1.0f && right >= 0.0f && right <= 1.0f))
        return STATUS_BAD_VALUE;
    std::lock_guard<std::mutex> g(lock_);
    volL_ = left;
    volR_ = right;
    return STATUS_OK;
}

ssize_t PlatAudioTrack::write(const void *buffer, size_t bytes, bool blocking)
{
    const int16_t *in = static_cast<const int16_t *>(buffer);
    size_t want = bytes / frameSize();
    size_t done = 0;
    std::unique_lock<std::mutex> g(lock_);
    if (!playing_)
        return STATUS_INVALID_OPERATION;
    if (stall_) {
        stall_ = false;
        // The lock is free during the sleep, so stop() can return; the loop below then sees
        // playing_ false and the write takes 0 bytes.
        g.unlock();
        usleep(kStallUs);
        g.lock();
    }
    while (done < want && playing_) {
        int64_t now = frame_now();
        if (playFrame_ < now) {
            // The buffer ran dry: the device played silence meanwhile.
            if (fed_) {
                int16_t zeros[2 * kSilenceChunk] = {};
                // A gap from frame 1000 to 1400 is filled in pieces of 160, 160 and 80, which
                // keeps the WAV in step with the clock. Before the first write there is no
                // filling.
                for (int64_t f = playFrame_; f < now; f += (int64_t)kSilenceChunk) {
                    size_t k = (size_t)std::min<int64_t>((int64_t)kSilenceChunk, now - f);
                    wav_.append(zeros, k);
                    for (size_t i = 0; i < k; i++)
                        played_put(f + (int64_t)i, 0);
                }
            }
            playFrame_ = now;
        }
        // With 320 frames of buffer, playFrame_ at 1200 and now at 1000, 200 are queued and 120
        // fit.
        int64_t room = (int64_t)frames_ - (playFrame_ - now);
        if (room <= 0) {
            if (!blocking)
                break;
            // Waits for room for one frame: a full buffer with playFrame_ at 1320 has it at frame
            // 1001.
            uint64_t us = us_until_frame(playFrame_ - (int64_t)frames_ + 1);
            wake_.wait_for(g, std::chrono::microseconds(us ? us : 1));
            continue;
        }
        size_t k = std::min<size_t>((size_t)room, want - done);
        // out holds kMinFrames, so a larger configured buffer is filled over several rounds.
        k = std::min<size_t>(k, kMinFrames);
        int16_t out[2 * kMinFrames];
        for (size_t i = 0; i < k; i++) {
            out[2 * i] = clamp16(in[2 * (done + i)] * volL_);
            out[2 * i + 1] = clamp16(in[2 * (done + i) + 1] * volR_);
            // The history gets the left sample after volume, so the recorder's echo follows
            // setVolume().
            played_put(playFrame_ + (int64_t)i, out[2 * i]);
        }
        wav_.append(out, k);
        playFrame_ += (int64_t)k;
        done += k;
        fed_ = true;
    }
    // A stop or a full non-blocking buffer can make this less than asked.
    return (ssize_t)(done * frameSize());
}
