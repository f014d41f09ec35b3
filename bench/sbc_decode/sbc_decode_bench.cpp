// The SBC decode path per 672-byte media packet (48 kHz joint stereo, 8
// subbands, 16 blocks, bit pool 53: five 119-byte frames) beside libsbc's
// sbc_decode alone on the same frames, in one run. Path: the packet into the
// chain (handleAvStreamDataInd, sbc_process_decode), through the SBC worker
// thread and its decoding into the PCM buffer, to the audio-data socket,
// where a reader thread drains it. Counters: microseconds per packet of
// each and their ratio (fastest of alternating batches of each): the path's
// CPU (the scheduler side's hand-over and the SBC worker thread's time from
// /proc) with its wall time beside; the worker and the libsbc loop share one
// CPU. Goal: the path costs at most 1.3 times
// libsbc's decoding. Checks: every PCM byte
// reaches the reader, and the reader's PCM equals libsbc's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sbc/sbc.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "apps/sbc_filter.h"
#include "bench/bench_check.h"
#include "core/local_sockets.h"
#include "core/service_globals.h"
#include "core/worker_queue.h"
#include "drivers/scheduler/sched.h"
#include "platform/android_log.h"
#include "tests/sbc_filter/filter_doubles.h"

namespace {

constexpr uint16_t kMtu = 672;
constexpr int kPackets = 400;    // per batch
constexpr int kRounds = 8;       // alternating batches per iteration
constexpr double kGoalRatio = 1.3;
constexpr size_t kPcmPerFrame = 512;
constexpr int kReadPeriodUs = 1000;

// Media packets of a tone encoded by libsbc with the stream's settings.
std::vector<std::vector<uint8_t>> makePackets(size_t *framesPerPacket)
{
    sbc_t enc;
    sbc_init(&enc, 0);
    enc.frequency = SBC_FREQ_48000;
    enc.mode = SBC_MODE_JOINT_STEREO;
    enc.subbands = SBC_SB_8;
    enc.blocks = SBC_BLK_16;
    enc.allocation = SBC_AM_LOUDNESS;
    enc.bitpool = 53;
    enc.endian = SBC_LE;
    size_t frame = sbc_get_frame_length(&enc);
    *framesPerPacket = (kMtu - 13) / frame;
    std::vector<int16_t> pcm(kPcmPerFrame / 2);
    std::vector<std::vector<uint8_t>> packets;
    size_t t = 0;
    for (int p = 0; p < kPackets; p++) {
        std::vector<uint8_t> packet = {0x80, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, (uint8_t)*framesPerPacket};
        for (size_t f = 0; f < *framesPerPacket; f++) {
            for (size_t i = 0; i < pcm.size() / 2; i++, t++) {
                pcm[2 * i] = (int16_t)(9000 * sin((double)t * 0.0571));
                pcm[2 * i + 1] = (int16_t)(7000 * sin((double)t * 0.1637));
            }
            std::vector<uint8_t> out(frame);
            ssize_t written = 0;
            sbc_encode(&enc, pcm.data(), kPcmPerFrame, out.data(), out.size(), &written);
            packet.insert(packet.end(), out.begin(), out.begin() + written);
        }
        packets.push_back(packet);
    }
    sbc_finish(&enc);
    return packets;
}

struct Reader {
    int fd = -1;
    std::atomic<size_t> got{0};
    std::atomic<size_t> target{0};   // the waiting thread is woken once this many bytes arrived
    std::mutex mu;
    std::condition_variable reached;
    std::vector<uint8_t> firstBatch;   // the first batch's PCM, compared with libsbc's
    size_t keep = 0;
    std::thread thread;

    void start(const std::string &path, size_t keepBytes)
    {
        keep = keepBytes;
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        thread = std::thread([this] {
            std::vector<uint8_t> buf(65536);
            for (;;) {
                ssize_t n = read(fd, buf.data(), buf.size());
                if (n <= 0)
                    break;
                size_t room = keep - std::min(keep, firstBatch.size());
                firstBatch.insert(firstBatch.end(), buf.begin(), buf.begin() + (long)std::min(room, (size_t)n));
                if (got.fetch_add((size_t)n) + (size_t)n >= target.load()) {
                    std::lock_guard<std::mutex> g(mu);
                    reached.notify_all();
                }
                // As a player does, the reader takes what is there once per
                // period rather than at every write.
                std::this_thread::sleep_for(std::chrono::microseconds(kReadPeriodUs));
            }
        });
    }
    void end()
    {
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            close(fd);
    }
};

// The task folder of the named thread of this process, empty when it is not there.
std::filesystem::path threadDir(const char *name)
{
    for (const auto &t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string c;
        std::getline(comm, c);
        if (c == name)
            return t.path();
    }
    return {};
}

// Nanoseconds the thread has run on a CPU once it sleeps again (its account
// is brought up to date when it leaves the CPU), -1 when it is not there.
double threadCpuNs(const char *name)
{
    std::filesystem::path dir = threadDir(name);
    if (dir.empty())
        return -1;
    for (int i = 0; i < 1000; i++) {
        std::ifstream stat(dir / "stat");
        std::string line;
        std::getline(stat, line);
        size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S')
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::ifstream stat(dir / "schedstat");
    double ns = -1;
    stat >> ns;
    return ns;
}

// Puts the SBC worker and this thread on the CPU this thread runs on, so that
// the path and libsbc are timed on the same core.
bool shareOneCpu()
{
    std::filesystem::path dir = threadDir("dovra_sbc_msg_r");
    int cpu = sched_getcpu();
    if (dir.empty() || cpu < 0)
        return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pid_t worker = (pid_t)std::stol(dir.filename().string());
    return sched_setaffinity(0, sizeof set, &set) == 0 && sched_setaffinity(worker, sizeof set, &set) == 0;
}

double selfCpuNs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

// The path's CPU time of the last batch: the scheduler side's hand-over and the SBC worker's decoding and writing.
double s_lastPathCpuS;

double pathBatch(const std::vector<std::vector<uint8_t>> &packets, Reader &reader, size_t pcmBytes, bool *ok)
{
    size_t target = reader.got.load() + pcmBytes;
    reader.target = target;
    double worker0 = threadCpuNs("dovra_sbc_msg_r");
    auto t0 = std::chrono::steady_clock::now();
    double self0 = selfCpuNs();
    for (const auto &p : packets) {
        uint8_t *copy = (uint8_t *)sched_alloc(p.size());
        memcpy(copy, p.data(), p.size());
        handleAvStreamDataInd(copy, (uint16_t)p.size());
    }
    double self = selfCpuNs() - self0;
    // The reader wakes this thread when the batch's PCM is in.
    {
        std::unique_lock<std::mutex> g(reader.mu);
        if (!reader.reached.wait_for(g, std::chrono::seconds(10), [&] { return reader.got.load() >= target; }))
            *ok = false;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The worker's last write has reached the reader; its accounting may lag a tick behind.
    double worker = threadCpuNs("dovra_sbc_msg_r") - worker0;
    s_lastPathCpuS = worker0 < 0 ? -1 : (self + worker) * 1e-9;
    return wall;
}

double libsbcBatch(const std::vector<std::vector<uint8_t>> &packets, std::vector<uint8_t> *keep)
{
    sbc_t dec;
    sbc_init(&dec, 0);
    static uint8_t pcm[SBC_PCM_BUFFER_BYTES];
    auto t0 = std::chrono::steady_clock::now();
    for (const auto &p : packets) {
        size_t off = 13, count = 0;
        while (off < p.size()) {
            size_t written = 0;
            ssize_t used = sbc_decode(&dec, p.data() + off, p.size() - off, pcm + count, sizeof pcm - count, &written);
            if (used <= 0)
                break;
            off += (size_t)used;
            count += written;
        }
        if (keep)
            keep->insert(keep->end(), pcm, pcm + count);
        benchmark::DoNotOptimize(pcm[count / 2]);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sbc_finish(&dec);
    return s;
}

void BM_SbcDecodePath(benchmark::State &state)
{
    char tmpl[] = "/tmp/hux-bench.XXXXXX";
    if (!mkdtemp(tmpl)) {
        benchcheck::fail(state, "no temporary root");
        return;
    }
    std::string root = tmpl;
    setenv("HU_ROOT", root.c_str(), 1);
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL + 1);
    resetDoubles();
    clear_music_mute();
    dovra_sbc_init_msg();
    dovra_socket_start();
    size_t framesPerPacket = 0;
    auto packets = makePackets(&framesPerPacket);
    size_t pcmBytes = packets.size() * framesPerPacket * kPcmPerFrame;
    Reader reader;
    reader.start(root + "/dev/socket/hux_data", pcmBytes);
    bool ok = reader.fd >= 0;
    for (int i = 0; ok && i < 500 && dovra_socket_data_write("", 0) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    a2dp_FilterLists();
    filtersSelect();
    const uint8_t element[8] = {7, 6, 0, 0, 0x11, 0x15, 2, 53};
    ok = ok && filtersRun(FILTER_INIT) && filtersSetConfig(element, 0) == 0 && filtersRun(FILTER_OPEN) &&
         filtersRun(FILTER_START);
    ok = ok && shareOneCpu();
    double pathBest = 1e9, libBest = 1e9, cpuBest = 1e9;
    uint64_t done = 0;
    std::vector<uint8_t> reference;
    libsbcBatch(packets, &reference);
    for (auto _ : state) {
        for (int r = 0; ok && r < kRounds; r++) {
            pathBest = std::min(pathBest, pathBatch(packets, reader, pcmBytes, &ok));
            if (s_lastPathCpuS < 0)
                ok = false;
            cpuBest = std::min(cpuBest, s_lastPathCpuS);
            libBest = std::min(libBest, libsbcBatch(packets, nullptr));
            done += packets.size();
        }
    }
    filtersKill();
    reader.end();
    dovra_socket_stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    if (!ok) {
        benchcheck::fail(state, "the PCM did not all reach the reader");
        return;
    }
    if (reader.firstBatch != reference) {
        benchcheck::fail(state, "the reader's PCM differs from libsbc's");
        return;
    }
    double pathUs = pathBest / (double)packets.size() * 1e6;
    double cpuUs = cpuBest / (double)packets.size() * 1e6;
    double libUs = libBest / (double)packets.size() * 1e6;
    double ratio = cpuUs / libUs;
    state.counters["path_cpu_us_per_packet"] = cpuUs;
    state.counters["path_wall_us_per_packet"] = pathUs;
    state.counters["libsbc_us_per_packet"] = libUs;
    state.counters["path_over_libsbc"] = ratio;
    state.SetItemsProcessed((int64_t)done);
    // The goal is on the CPU the path spends (scheduler side and SBC worker);
    // its wall time, which adds the wake-ups of three threads on a shared
    // machine, is printed beside.
    printf("SBC decode per 672-byte packet: path %.2f us CPU (%.2f us wall), libsbc %.2f us, ratio %.3f (goal <= %.1f)\n",
           cpuUs, pathUs, libUs, ratio, kGoalRatio);
    benchcheck::goal(state, ratio <= kGoalRatio, "the decode path costs more than 1.3 times libsbc's decoding");
}
BENCHMARK(BM_SbcDecodePath)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

HU_BENCHMARK_MAIN()
