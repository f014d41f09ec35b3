// Small helpers of the audio tests: waiting for a thread's progress, staging
// files under the test root, reading back the stand-ins' WAV files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace audiotest {

// Polls until `done` holds; false after `seconds` (a hang, not a speed limit).
inline bool wait_until(const std::function<bool()> &done, double seconds = 20.0)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline void write_file(const std::string &path, const std::string &text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Wav {
    int channels = 0;
    uint32_t rate = 0;
    std::vector<int16_t> samples;   // interleaved
    size_t frames() const { return channels ? samples.size() / (size_t)channels : 0; }
};

// The stand-ins' own 44-byte-header layout; the sizes in the header must
// match the data that is there (a file still being written may hold more).
inline bool read_wav(const std::string &path, Wav *out)
{
    std::string b = read_file(path);
    auto le32 = [&](size_t o) { return (uint32_t)(uint8_t)b[o] | (uint32_t)(uint8_t)b[o + 1] << 8 |
                                       (uint32_t)(uint8_t)b[o + 2] << 16 | (uint32_t)(uint8_t)b[o + 3] << 24; };
    if (b.size() < 44 || b.compare(0, 4, "RIFF") || b.compare(8, 4, "WAVE") || b.compare(36, 4, "data"))
        return false;
    uint32_t data = le32(40);
    if (le32(4) != 36 + data || b.size() < 44 + data)
        return false;
    out->channels = (uint8_t)b[22];
    out->rate = le32(24);
    out->samples.resize(data / 2);
    for (size_t i = 0; i < out->samples.size(); i++)
        out->samples[i] = (int16_t)((uint8_t)b[44 + 2 * i] | (uint8_t)b[45 + 2 * i] << 8);
    return true;
}

inline std::string wav_bytes(const std::vector<int16_t> &mono)
{
    std::string b = "RIFF____WAVEfmt ";
    auto put32 = [&](uint32_t v) { for (int i = 0; i < 4; i++) b += (char)(v >> (8 * i)); };
    auto put16 = [&](uint16_t v) { b += (char)v; b += (char)(v >> 8); };
    put32(16);
    put16(1);
    put16(1);
    put32(8000);
    put32(16000);
    put16(2);
    put16(16);
    b += "data";
    put32((uint32_t)mono.size() * 2);
    for (int16_t s : mono)
        put16((uint16_t)s);
    uint32_t riff = (uint32_t)b.size() - 8;
    for (int i = 0; i < 4; i++)
        b[4 + i] = (char)(riff >> (8 * i));
    return b;
}

} // namespace audiotest
