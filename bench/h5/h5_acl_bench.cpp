// Reliable ACL traffic through the service's H5 layer and UART driver to the
// emulated controller, paced as a real UART at 500000 baud. Reports the ACL
// bytes carried as a share of what the line can carry, and the CPU time of
// this process per kilobyte.
//
// Set-up (once): a fresh root with synthetic firmware, the emulator with its
// ACL sink and line pacing, then the service's transport in this process
// (scheduler thread, UART threads) brought up exactly as dovra_main does it.
#include "bench/bench_check.h"
#include "core/service_globals.h"
#include "core/task_table.h"
#include "drivers/scheduler/sched.h"
#include "platform/hu_root.h"
#include "stack/hci/hci_adapter.h"
#include "transport/bringup.h"
#include "transport/h5.h"
#include "transport/uart.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const uint32_t kLineRate = 500000;
const double kBitsPerByte = 11.0;   // start, 8 data, even parity, stop
const uint16_t kAclHandle = 0x0001;
const int kReadyWaitS = 30;
const int kBurstWaitS = 60;

pid_t s_emu = -1;
std::string s_root;
bool s_tried = false;
bool s_ready = false;
std::atomic<uint32_t> s_pending{0};   // ACL packets not yet acknowledged

// True while the emulated controller still runs.
bool emulator_alive()
{
    return s_emu > 0 && waitpid(s_emu, nullptr, WNOHANG) == 0;
}

double now_s(clockid_t c)
{
    struct timespec ts;
    clock_gettime(c, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int run_wait(const char *const argv[])
{
    pid_t p = fork();
    if (p == 0) {
        execv(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    int st = 0;
    waitpid(p, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void stop_emulator()
{
    if (s_emu > 0) {
        kill(s_emu, SIGTERM);
        waitpid(s_emu, nullptr, 0);
        s_emu = -1;
    }
}

// Empty when the emulator reported READY, else why not.
std::string start_emulator()
{
    char tmpl[] = "/tmp/hux-bench.XXXXXX";
    if (!mkdtemp(tmpl))
        return std::string("no temporary root: ") + strerror(errno);
    s_root = tmpl;
    setenv("HU_ROOT", s_root.c_str(), 1);
    std::string gen = std::string(HU_SOURCE_DIR) + "/tools/emuctl/gen_firmware.py";
    std::string emu = std::string(HU_SOURCE_DIR) + "/tools/emuctl/emuctl.py";
    const char *genArgv[] = {"/usr/bin/python3", gen.c_str(), "--root", s_root.c_str(), nullptr};
    if (run_wait(genArgv) != 0)
        return "the firmware generator failed";
    std::string log = s_root + "/emuctl.log";
    int out[2];
    if (pipe(out) != 0)
        return std::string("no pipe: ") + strerror(errno);
    s_emu = fork();
    if (s_emu == 0) {
        dup2(out[1], 1);
        close(out[0]);
        const char *argv[] = {"/usr/bin/python3", emu.c_str(), "--hu-root", s_root.c_str(), "--log", log.c_str(),
                              "--acl-sink", "--line-rate", "auto", "--expect-baud", "500000", nullptr};
        execv(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    close(out[1]);
    char buf[512];
    size_t got = 0;
    while (got < sizeof(buf) - 1) {
        ssize_t n = read(out[0], buf + got, 1);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
        if (buf[got - 1] == '\n')
            break;
    }
    close(out[0]);
    buf[got] = 0;
    if (strncmp(buf, "READY", 5) != 0)
        return "the emulated controller did not report READY (its log: " + log + ")";
    return "";
}

void *sched_thread(void *)
{
    sched();
    return nullptr;
}

// The transport exactly as the service starts it, then wait for the bring-up;
// empty when it is done, else why not.
std::string start_transport()
{
    std::string dev = hu_path(UART_DEFAULT_PATH);
    snprintf(g_uartPath, sizeof(g_uartPath), "%s", dev.c_str());
    sched_set_task_table(dovra_register_tasks);
    if (!init_sched(0))
        return "the scheduler did not start";
    g_ulbaudRate = BAUD_BRINGUP;
    hciTransportStart(BAUD_BRINGUP, g_uartPath);
    g_ulbaudRate = kLineRate;
    pthread_t t;
    if (pthread_create(&t, nullptr, sched_thread, nullptr) != 0)
        return "the scheduler thread did not start";
    pthread_detach(t);
    for (int i = 0; i < kReadyWaitS * 100 && g_patchState != PATCH_DONE && emulator_alive(); i++)
        usleep(10000);
    if (g_patchState == PATCH_DONE)
        return "";
    if (!emulator_alive())
        return "the emulated controller ended during the bring-up";
    return "the bring-up was not done within " + std::to_string(kReadyWaitS) + " s";
}

// Scheduler thread: queue `count` ACL packets of `len` data bytes.
struct Burst {
    uint32_t count;
    uint16_t len;
};

void send_burst(uint16_t, void *ptr)
{
    Burst *b = static_cast<Burst *>(ptr);
    for (uint32_t i = 0; i < b->count; i++) {
        uint32_t total = 4u + b->len;
        uint8_t *pkt = static_cast<uint8_t *>(sched_alloc(total));
        pkt[0] = static_cast<uint8_t>(kAclHandle);
        pkt[1] = static_cast<uint8_t>((kAclHandle >> 8) | 0x20);
        pkt[2] = static_cast<uint8_t>(b->len);
        pkt[3] = static_cast<uint8_t>(b->len >> 8);
        for (uint32_t k = 4; k < total; k++)
            pkt[k] = static_cast<uint8_t>(k * 7 + i);
        hciSendAcl(pkt, total);
    }
}

// Scheduler thread: done when nothing waits for the window or an ack.
void poll_done(uint16_t, void *)
{
    H5Status st;
    h5_status(&st);
    if (st.upperQueued == 0 && st.outstanding == 0 && uartTxPending() == 0)
        s_pending.store(0);
    else
        sched_add_timer(1000, poll_done, 0, nullptr);
}

// Set up once; empty when ready, else why not (the same reason every time).
std::string ensure_ready()
{
    static std::string why;
    if (s_tried)
        return s_ready ? "" : why;
    s_tried = true;
    why = start_emulator();
    if (why.empty())
        why = start_transport();
    s_ready = why.empty();
    return why;
}

void BM_ReliableAcl500k(benchmark::State &state)
{
    std::string why = ensure_ready();
    if (!why.empty()) {
        benchcheck::fail(state, why);
        return;
    }
    Burst burst = {static_cast<uint32_t>(state.range(0)), static_cast<uint16_t>(state.range(1))};
    double bytes = 0, wall = 0, cpu = 0;
    for (auto _ : state) {
        s_pending.store(1);
        double w0 = now_s(CLOCK_MONOTONIC);
        double c0 = now_s(CLOCK_PROCESS_CPUTIME_ID);
        sched_add_timer(0, send_burst, 0, &burst);
        sched_add_timer(1000, poll_done, 0, nullptr);
        while (s_pending.load() != 0 && emulator_alive() && now_s(CLOCK_MONOTONIC) - w0 < kBurstWaitS)
            usleep(200);
        if (s_pending.load() != 0) {
            benchcheck::fail(state, emulator_alive() ? "a burst was not acknowledged within " +
                                                           std::to_string(kBurstWaitS) + " s"
                                                     : "the emulated controller ended during a burst");
            break;
        }
        double w = now_s(CLOCK_MONOTONIC) - w0;
        double c = now_s(CLOCK_PROCESS_CPUTIME_ID) - c0;
        state.SetIterationTime(w);
        wall += w;
        cpu += c;
        bytes += static_cast<double>(burst.count) * (4.0 + burst.len);
    }
    if (state.error_occurred())
        return;
    double lineBytesPerS = kLineRate / kBitsPerByte;
    state.counters["line_share"] = bytes / wall / lineBytesPerS;
    state.counters["cpu_us_per_kb"] = cpu * 1e6 / (bytes / 1024.0);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_ReliableAcl500k)->Args({64, 1021})->Args({256, 339})->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_emulator();
    // A failed run keeps its root, with the emulator's log in it.
    const int status = benchcheck::exitStatus("h5_acl_bench: could not measure");
    if (!s_root.empty() && status == 0) {
        std::string cmd = s_root;
        // The transport threads keep running: leave without the stop sequence.
        const char *argv2[] = {"/bin/rm", "-rf", cmd.c_str(), nullptr};
        run_wait(argv2);
    }
    _exit(status);
}
