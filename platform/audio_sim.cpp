/*
 * Holds the process-wide state through which playback and recording meet: the frame clock, a ring
 * of played samples and the counts of faults given. It also parses settings and reads and writes
 * the WAV files. The player stores samples by device frame number and the recorder looks them up
 * by the same numbers, so both must count from the one epoch. History and fault counts each have a
 * mutex; WavWriter has none, so its owner must serialize the calls.
 */
#include "platform/audio_sim.h"

#include "platform/fd_io.h"
#include "platform/hu_root.h"
#include "platform/sys_props.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <time.h>
#include <unistd.h>

namespace plat_audio {

namespace {

uint64_t mono_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

// The device's frame 0; all frame indexes of the process count from it.
uint64_t epoch_us()
{
    // A function-local static is initialised once even when threads race, so all callers share one
    // epoch.
    static const uint64_t epoch = mono_us();
    return epoch;
}

// 8 s of played frames: longer than any echo delay a test asks for.
constexpr size_t kHistoryFrames = 1u << 16;

// Slots are reused, so each carries its frame number to tell a current sample from one a whole
// ring older. The initial -1 matches no frame that can be looked up.
struct PlayedSlot {
    int64_t frame = -1;
    int16_t sample = 0;
};

std::mutex g_historyLock;
PlayedSlot g_history[kHistoryFrames];

std::mutex g_faultLock;
std::map<std::string, int> g_faultsTaken;   // key "root|property|value" -> faults given

void put_le16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void put_le32(uint8_t *p, uint32_t v)
{
    // Shifts fix the byte order to little-endian whatever the host uses.
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

uint32_t get_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint16_t get_le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

} // namespace

// A frame lasts 125 microseconds and a partial one is dropped: 40000 microseconds after the epoch
// is frame 320.
int64_t frame_now()
{
    uint64_t epoch = epoch_us();   // first: its first reading must not follow ours
    return (int64_t)((mono_us() - epoch) * kRate / 1000000u);
}

uint64_t us_until_frame(int64_t frame)
{
    if (frame <= 0)
        return 0;
    // Rounded up so that the wait never ends before the frame is due; at 8000 Hz the division is
    // exact, and frame 3 is due at 375 microseconds.
    uint64_t due = epoch_us() + ((uint64_t)frame * 1000000u + kRate - 1) / kRate;
    uint64_t now = mono_us();
    return due > now ? due - now : 0;
}

void played_put(int64_t frame, int16_t sample)
{
    std::lock_guard<std::mutex> g(g_historyLock);
    // Frame 65541 lands in slot 5 and replaces frame 5.
    PlayedSlot &s = g_history[(uint64_t)frame % kHistoryFrames];
    s.frame = frame;
    s.sample = sample;
}

int16_t played_get(int64_t frame)
{
    if (frame < 0)
        return 0;
    std::lock_guard<std::mutex> g(g_historyLock);
    const PlayedSlot &s = g_history[(uint64_t)frame % kHistoryFrames];
    return s.frame == frame ? s.sample : 0;
}

std::string setting_str(const char *key)
{
    char v[PLAT_PROP_VALUE_MAX];
    plat_property_get(key, v, "");
    return v;
}

int setting_int(const char *key, int def)
{
    std::string v = setting_str(key);
    if (v.empty())
        return def;
    char *end = nullptr;
    long n = strtol(v.c_str(), &end, 10);
    // The whole text must be a number: "12x" gives the default, and so does anything beyond a
    // million either way.
    return (*end == 0 && n >= -1000000 && n <= 1000000) ? (int)n : def;
}

float setting_float(const char *key, float def)
{
    std::string v = setting_str(key);
    if (v.empty())
        return def;
    char *end = nullptr;
    float f = strtof(v.c_str(), &end);
    return (*end == 0 && std::isfinite(f)) ? f : def;
}

bool take_fault(const char *key)
{
    std::string v = setting_str(key);
    int n = setting_int(key, 0);
    if (n <= 0)
        return false;
    // A new root (the next test) or a new value starts the count again.
    std::string id = hu_root() + "|" + key + "|" + v;
    std::lock_guard<std::mutex> g(g_faultLock);
    // A new key starts at 0. With the value 2, two calls answer true and later ones false;
    // returning to an earlier value resumes its old count.
    int &taken = g_faultsTaken[id];
    if (taken >= n)
        return false;
    taken++;
    return true;
}

int16_t clamp16(float v)
{
    // Rounding and range checks come before the cast, because converting an out-of-range float to
    // int16_t is undefined.
    float r = std::nearbyint(v);
    if (r > 32767.0f)
        return 32767;
    if (r < -32768.0f)
        return -32768;
    return (int16_t)r;
}

WavWriter::~WavWriter() { close(); }

bool WavWriter::open_next(const char *prefix, int channels)
{
    close();
    std::string dir = hu_path(kDir);
    if (hu_mkdirs(dir) != 0)
        return false;
    for (int n = 1; n <= 9999; n++) {
        char name[64];
        snprintf(name, sizeof name, "/%s-%03d.wav", prefix, n);
        std::string p = dir + name;
        // O_EXCL makes creation itself the test for a free number, so two writers cannot get the
        // same file. Only EEXIST moves on to the next number; other errors end the search.
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        fd_ = fd;
        channels_ = channels;
        dataBytes_ = 0;
        path_ = p;
        uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
        put_le32(h + 16, 16);
        put_le16(h + 20, 1);
        put_le16(h + 22, (uint16_t)channels);
        put_le32(h + 24, kRate);
        // Bytes per second: 8000 * 2 * 2 = 32000 for stereo.
        put_le32(h + 28, kRate * 2u * (uint32_t)channels);
        put_le16(h + 32, (uint16_t)(2 * channels));
        put_le16(h + 34, 16);
        memcpy(h + 36, "data", 4);
        // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 while there are no samples.
        put_le32(h + 4, 36);
        if (write_all(fd_, h, sizeof h) != 0) {
            close();
            return false;
        }
        return true;
    }
    return false;
}

void WavWriter::append(const int16_t *samples, size_t frames)
{
    // Without an open file this does nothing, so a failed open or write costs the recording but
    // not the playback.
    if (fd_ < 0 || frames == 0)
        return;
    size_t n = frames * (size_t)channels_;
    // Room for 320 stereo frames (1280 bytes); longer input goes out in several rounds.
    uint8_t buf[2 * 2 * kMinFrames];
    size_t done = 0;
    while (done < n) {
        size_t k = n - done < sizeof buf / 2 ? n - done : sizeof buf / 2;
        for (size_t i = 0; i < k; i++)
            put_le16(buf + 2 * i, (uint16_t)samples[done + i]);
        if (write_all(fd_, buf, 2 * k) != 0) {
            close();
            return;
        }
        done += k;
    }
    // Sizes are updated after the samples, so a process killed in between leaves a header that
    // counts too few bytes rather than too many. 100 stereo frames add 400 bytes: data size 400,
    // RIFF size 436.
    dataBytes_ += (uint32_t)(2 * n);
    uint8_t le[4];
    put_le32(le, 36 + dataBytes_);
    // pwrite leaves the file offset at the end, where the next append continues.
    if (pwrite(fd_, le, 4, 4) != 4)
        return;
    put_le32(le, dataBytes_);
    if (pwrite(fd_, le, 4, 40) != 4)
        return;
}

void WavWriter::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Resetting the descriptor makes a repeated close harmless.
    fd_ = -1;
}

std::vector<int16_t> read_wav_mono(const std::string &path, size_t maxFrames)
{
    std::vector<int16_t> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    uint8_t riff[12];
    int channels = 0;
    bool fmtOk = false;
    if (fread(riff, 1, 12, f) == 12 && !memcmp(riff, "RIFF", 4) && !memcmp(riff + 8, "WAVE", 4)) {
        uint8_t ch[8];
        // Walks the chunks in file order; a "data" chunk counts only after an accepted "fmt "
        // chunk.
        while (fread(ch, 1, 8, f) == 8) {
            uint32_t len = get_le32(ch + 4);
            if (!memcmp(ch, "fmt ", 4) && len >= 16 && len < 256) {
                uint8_t fmt[256];
                if (fread(fmt, 1, len, f) != len)
                    break;
                channels = get_le16(fmt + 2);
                fmtOk = get_le16(fmt) == 1 && (channels == 1 || channels == 2) && get_le32(fmt + 4) == kRate &&
                        get_le16(fmt + 14) == 16;
                // RIFF chunks are padded to even length: one of 17 bytes is followed by a filler
                // byte.
                if (len & 1)
                    fseek(f, 1, SEEK_CUR);
            } else if (!memcmp(ch, "data", 4)) {
                if (!fmtOk)
                    break;
                size_t frames = len / (2u * (unsigned)channels);
                // The length comes from the file, so it is capped before it sizes the allocation.
                if (frames > maxFrames)
                    frames = maxFrames;
                std::vector<int16_t> raw(frames * (size_t)channels);
                // Counting in whole frames lets a cut-off file yield the frames it really has.
                size_t got = fread(raw.data(), 2 * (size_t)channels, frames, f);
                out.resize(got);
                for (size_t i = 0; i < got; i++)
                    out[i] = (int16_t)get_le16(reinterpret_cast<const uint8_t *>(&raw[i * (size_t)channels]));
                break;
            } else if (fseek(f, (long)len + (len & 1), SEEK_CUR) != 0) {
                break;
            }
        }
    }
    fclose(f);
    return out;
}

} // namespace plat_audio
