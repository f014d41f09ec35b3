// vCard decoding beside the link that brings the vCards: a 5,000-entry phone
// book (vCard 2.1, quoted-printable names, 200 contacts with a photo) through
// handle_data in 16 KB parts, photos written and synced as on the head unit,
// against the time the same bytes take on the emulated UART (the emulator
// paces its line at 500000 baud, 11 bits a byte: start, 8 data, even parity,
// stop). Prints the decoder's MB/s and its share of the line time; the run
// fails when the share is above 1 % or the book is not decoded whole.
#include "bench/bench_check.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/pbap_download.h"
#include "apps/vcard_decode.h"
#include "core/command_handlers.h"
#include "core/indications.h"
#include "platform/android_log.h"
#include "platform/hu_root.h"

namespace {

const int kEntries = 5000;
const int kPhotos = 200;
const int kPhotoBytes = 8192;
const size_t kPart = 16384;
const double kLineRate = 500000.0;
const double kBitsPerByte = 11.0;
const double kShareGoalPct = 1.0;

std::string base64(const std::string &bytes)
{
    static const char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (uint8_t)bytes[i] << 16 | (uint8_t)bytes[i + 1] << 8 | (uint8_t)bytes[i + 2];
        out += {A[v >> 18], A[v >> 12 & 63], A[v >> 6 & 63], A[v & 63]};
    }
    if (bytes.size() - i == 1) {
        uint32_t v = (uint8_t)bytes[i] << 16;
        out += {A[v >> 18], A[v >> 12 & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        uint32_t v = (uint8_t)bytes[i] << 16 | (uint8_t)bytes[i + 1] << 8;
        out += {A[v >> 18], A[v >> 12 & 63], A[v >> 6 & 63], '='};
    }
    return out;
}

std::string qp(const std::string &utf8)
{
    static const char H[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : utf8)
        out += {'=', H[c >> 4], H[c & 15]};
    return out;
}

std::string photo_bytes(int seed)
{
    std::string b = "\xFF\xD8\xFF\xE0";
    for (int i = 0; (int)b.size() < kPhotoBytes; i++)
        b += (char)((i * 131 + seed * 7) & 0xFF);
    return b;
}

std::string number(int i)
{
    return "+49 170 " + std::to_string(1000000 + i);
}

// The book as a phone sends it: CR LF lines, photos folded at 76 characters.
const std::string &book()
{
    static std::string b;
    if (!b.empty())
        return b;
    for (int i = 0; i < kEntries; i++) {
        b += "BEGIN:VCARD\r\nVERSION:2.1\r\n";
        b += "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:" + qp("M\xC3\xBCller " + std::to_string(i)) + ";" +
             qp("J\xC3\xBCrgen") + ";;;\r\n";
        b += "TEL;CELL:" + number(i) + "\r\n";
        b += "TEL;HOME:0" + std::to_string(300000 + i) + "\r\n";
        if (i % (kEntries / kPhotos) == 0) {
            std::string p = base64(photo_bytes(i));
            b += "PHOTO;ENCODING=BASE64;JPEG:" + p.substr(0, 49) + "\r\n";
            for (size_t at = 49; at < p.size(); at += 76)
                b += " " + p.substr(at, 76) + "\r\n";
            b += "\r\n";
        }
        b += "END:VCARD\r\n";
    }
    return b;
}

struct Root {
    std::string path;
    Root()
    {
        char dir[] = "/tmp/hux-bench.XXXXXX";
        if (!mkdtemp(dir))
            abort();
        path = dir;
        setenv("HU_ROOT", dir, 1);
        hu_mkdirs(path + "/data/hux");
    }
    ~Root()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

void BM_VcardDecode(benchmark::State &state)
{
    static Root root;
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL + 1);
    hf_state = HF_ST_DISCONNECTED;   // the entries are built, not written to a terminal
    photoFlag = 1;
    const std::string &b = book();
    double seconds = 0;
    for (auto _ : state) {
        vcard_reset();
        PbapDownLoadType = DOWN_PHONE;
        g_pbapEntryCount = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (size_t at = 0; at < b.size(); at += kPart) {
            size_t n = std::min(kPart, b.size() - at);
            handle_data((const uint8_t *)b.data() + at, (int)n);
        }
        vcard_end_object();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    PbapDownLoadType = DOWN_IDLE;
    if (g_pbapEntryCount.load() != kEntries)
        return benchcheck::fail(state, "entries decoded: " + std::to_string(g_pbapEntryCount.load()));
    int photos = 0;
    for (const auto &e : std::filesystem::directory_iterator(root.path + "/data/hux"))
        photos += e.path().extension() == ".JPEG";
    if (photos != kPhotos)
        return benchcheck::fail(state, "photo files: " + std::to_string(photos));
    // A photo is named by the vCard's last number before it.
    std::ifstream f(root.path + "/data/hux/0" + std::to_string(300000 + kEntries / kPhotos) + ".JPEG",
                    std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (got != photo_bytes(kEntries / kPhotos))
        return benchcheck::fail(state, "photo bytes differ");

    double perRun = seconds / (double)state.iterations();
    double lineSeconds = (double)b.size() * kBitsPerByte / kLineRate;
    double share = 100.0 * perRun / lineSeconds;
    state.SetBytesProcessed((int64_t)b.size() * state.iterations());
    state.counters["book_MB"] = (double)b.size() / 1e6;
    state.counters["decode_MB_per_s"] = (double)b.size() / perRun / 1e6;
    state.counters["uart_s"] = lineSeconds;
    state.counters["share_pct"] = share;
    printf("vCard decoding: %.1f MB/s; %.3f s for %.2f MB against %.1f s on the UART at 500 kbaud: %.3f %% "
           "(goal: at most %.0f %%)\n",
           (double)b.size() / perRun / 1e6, perRun, (double)b.size() / 1e6, lineSeconds, share, kShareGoalPct);
    benchcheck::goal(state, share <= kShareGoalPct, "decoding takes " + std::to_string(share) + " % of the line time");
}
BENCHMARK(BM_VcardDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

HU_BENCHMARK_MAIN();
