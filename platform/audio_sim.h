// The simulated sound device behind the call track and recorder stand-ins:
// one frame clock at 8000 frames/s on the monotonic clock, the history of
// what the track played (the recorder's echo reference), the settings and
// injected faults read from the property file, and the WAV files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat_audio {

constexpr uint32_t kRate = 8000;
// Buffer of the track and of the recorder, in frames (40 ms).
constexpr size_t kMinFrames = 320;
// Folder (under the root) of every file the audio stand-ins read or write.
constexpr const char kDir[] = "/stub/audio";

// Platform status values.
enum {
    STATUS_OK = 0,
    STATUS_NO_INIT = -19,
    STATUS_BAD_VALUE = -22,
    STATUS_INVALID_OPERATION = -38,
};

// Device frame index of the monotonic clock now.
int64_t frame_now();
// Monotonic microseconds until device frame `frame` (0 when it has passed).
uint64_t us_until_frame(int64_t frame);

// The track's output, one sample per device frame (the left channel).
void played_put(int64_t frame, int16_t sample);
// What was played at `frame`; 0 when nothing was (or it is too old).
int16_t played_get(int64_t frame);

// Settings from the property file; `def` when unset or not a number.
int setting_int(const char *key, int def);
float setting_float(const char *key, float def);
std::string setting_str(const char *key);

// Injected faults: the property `key` holds a count N, and the first N calls
// for the same root and value answer true.
bool take_fault(const char *key);

// A 16-bit PCM WAV at 8000 Hz, header kept current after every append so
// that a killed process leaves a readable file.
class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter &) = delete;
    WavWriter &operator=(const WavWriter &) = delete;
    // Creates the first free "<dir>/<prefix>-NNN.wav"; false when none could be.
    bool open_next(const char *prefix, int channels);
    void append(const int16_t *samples, size_t frames);
    void close();
    const std::string &path() const { return path_; }

private:
    int fd_ = -1;
    int channels_ = 0;
    uint32_t dataBytes_ = 0;
    std::string path_;
};

// Left (or only) channel of a 16-bit PCM WAV at 8000 Hz, at most `maxFrames`;
// empty when the file is missing or of another format.
std::vector<int16_t> read_wav_mono(const std::string &path, size_t maxFrames);

int16_t clamp16(float v);

} // namespace plat_audio
