// Call audio per 10 ms beside webrtc-audio-processing's own calls, in one
// run on the same frames. Ours: the SCO packets of 10 ms (48 or 120 bytes,
// one in ten marked lost) through inComingScoSound, one audio_out and one
// audio_in, with the playback looped back to the capture through a
// synthetic echo path (5 ms, half level) and no near-end speech. The
// library: its five frame calls (AnalyzeReverseStream, set_stream_delay_ms,
// set_stream_analog_level, ProcessStream, stream_analog_level) on the very
// microphone and (0.6-scaled) reference frames our run gave its instance,
// frame by frame beside ours from the call's start, on an instance set up
// the same way (the library's cost follows its adaptation, so both must see
// the same history; the two take turns going first). Counters: microseconds per 10 ms of each, their ratio from
// each side's fastest batch (goal: at most 1.2), and the echo return loss
// enhancement of what reached the phone after the first 2 s (goal: at least
// 20 dB). Checks: both goals; every packet goes back to the controller.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "apps/hfp_inst.h"
#include "apps/hfp_voice.h"
#include "apps/sco_plc.h"
#include "bench/bench_check.h"
#include "core/service_globals.h"
#include "platform/android_log.h"
#include "transport/bringup.h"
#include "webrtc/modules/audio_processing/include/audio_processing.h"
#include "webrtc/modules/interface/module_common_types.h"

namespace {

constexpr int kRate = 8000;
constexpr int kFrame = VOICE_FRAME_SAMPLES;
constexpr int kEchoDelay = 40;        // 5 ms
constexpr double kEchoGain = 0.5;
constexpr int kLossEvery = 10;
constexpr int kBatchFrames = 100;     // 1 s of call audio per batch
constexpr int kRounds = 4;            // alternating batches per iteration
constexpr int kErleFrames = 400;      // 4 s, measured after the first 2 s
constexpr int kErleFrom = 200;
constexpr double kGoalRatio = 1.2;
constexpr double kGoalErleDb = 20.0;

uint64_t s_sent = 0;
bool s_collect = false;
std::vector<int16_t> s_nearSent;

int sink(uint8_t *pkt)
{
    s_sent++;
    if (s_collect) {
        int n = pkt[2] / 2;
        size_t at = s_nearSent.size();
        s_nearSent.resize(at + n);
        memcpy(&s_nearSent[at], pkt + 3, (size_t)n * 2);
    }
    free(pkt);
    return 1;
}

int hook_ok(void *)
{
    return 0;
}

// Far-end speech-like noise: low-passed, with a 3 Hz syllable envelope;
// 10 s made before the run and looped, so no timing holds its making.
struct FarEnd {
    std::vector<int16_t> s;
    size_t at = 0;
    FarEnd()
    {
        std::mt19937 rng{11};
        std::normal_distribution<double> g{0, 1};
        double lp = 0;
        s.resize(10 * kRate);
        for (size_t n = 0; n < s.size(); n++) {
            double env = 0.55 + 0.45 * std::sin(2 * M_PI * 3.0 * (double)n / kRate);
            lp = 0.6 * lp + 0.4 * g(rng);
            s[n] = (int16_t)std::lround(std::clamp(6000.0 * env * lp, -32768.0, 32767.0));
        }
    }
    int16_t next()
    {
        int16_t v = s[at];
        at = (at + 1) % s.size();
        return v;
    }
};

// The library on its own, set up as the voice path sets it up.
struct Library {
    webrtc::AudioProcessing *apm;
    webrtc::AudioFrame frame;
    int level = 0;
    Library()
    {
        using AP = webrtc::AudioProcessing;
        apm = AP::Create();
        apm->Initialize(kRate, kRate, kRate, AP::kMono, AP::kMono, AP::kMono);
        apm->level_estimator()->Enable(false);
        apm->high_pass_filter()->Enable(true);
        apm->echo_cancellation()->enable_metrics(false);
        apm->echo_cancellation()->enable_drift_compensation(false);
        apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
        apm->echo_cancellation()->Enable(true);
        apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kVeryHigh);
        apm->noise_suppression()->Enable(true);
        apm->gain_control()->set_analog_level_limits(0, 127);
        apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
        apm->gain_control()->Enable(true);
    }
    ~Library() { delete apm; }
    void load(const int16_t *s)
    {
        frame.sample_rate_hz_ = kRate;
        frame.num_channels_ = 1;
        frame.samples_per_channel_ = kFrame;
        memcpy(frame.data_, s, kFrame * sizeof(int16_t));
    }
    void run(const int16_t *mic, const int16_t *ref)
    {
        load(ref);
        apm->AnalyzeReverseStream(&frame);
        apm->set_stream_delay_ms(0);
        apm->gain_control()->set_stream_analog_level(level);
        load(mic);
        apm->ProcessStream(&frame);
        level = apm->gain_control()->stream_analog_level();
    }
};

// One call on the voice path: packets in, the playback looped back as echo.
struct Call {
    int packetBytes;
    int fs;
    FarEnd far;
    std::vector<int16_t> farPending;   // far-end samples not yet sent as packets
    std::vector<int16_t> played;       // what the playback thread played
    uint64_t packets = 0;
    std::vector<int16_t> micLog;       // the microphone frames audio_in got
    Library *lib = nullptr;            // runs on each frame right after ours
    double oursSeconds = 0, libSeconds = 0;
    uint64_t frames = 0;

    template <class F> static double timed(F f)
    {
        auto a = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
    }

    explicit Call(int bytes) : packetBytes(bytes), fs(bytes / 2)
    {
        micLog.reserve((size_t)kErleFrames * kFrame);
        farPending.reserve(4 * kFrame);
        played.reserve(5 * (size_t)kRate);
    }

    void packet(const int16_t *samples)
    {
        uint8_t *p = static_cast<uint8_t *>(malloc(3 + packetBytes));
        int flags = ++packets % kLossEvery == 0 ? 1 : 0;
        uint16_t word = (uint16_t)(0x0001 | (flags << 12));
        p[0] = (uint8_t)word;
        p[1] = (uint8_t)(word >> 8);
        p[2] = (uint8_t)packetBytes;
        memcpy(p + 3, samples, (size_t)packetBytes);
        inComingScoSound(p);
    }
    // 10 ms: the far end's packets, one played frame, one captured frame;
    // then the library's own calls on the same microphone and reference.
    void tenMs(bool log)
    {
        for (int i = 0; i < kFrame; i++)
            farPending.push_back(far.next());
        int16_t mic[kFrame];
        int16_t play[kFrame];
        auto t0 = std::chrono::steady_clock::now();
        size_t sent = 0;
        for (; farPending.size() - sent >= (size_t)fs; sent += fs)
            packet(&farPending[sent]);
        audio_out(play, VOICE_FRAME_BYTES);
        auto t1 = std::chrono::steady_clock::now();
        // The echo path is the bench's own: out of either timing.
        played.insert(played.end(), play, play + kFrame);
        size_t base = played.size() - kFrame;
        for (int i = 0; i < kFrame; i++) {
            long at = (long)(base + i) - kEchoDelay;
            mic[i] = at >= 0 ? (int16_t)(kEchoGain * played[at]) : 0;
        }
        // Whichever runs second finds the library's code and tables warm:
        // the two take turns going first.
        bool libFirst = (frames++ & 1) != 0;
        int16_t ref[kFrame];
        memcpy(ref, play, sizeof(ref));
        pcm_scale(ref, 0.6f);
        double libTime = 0;
        if (lib && libFirst)
            libTime = timed([&] { lib->run(mic, ref); });
        auto t2 = std::chrono::steady_clock::now();
        audio_in(mic, play, VOICE_FRAME_BYTES);
        auto t3 = std::chrono::steady_clock::now();
        if (lib && !libFirst)
            libTime = timed([&] { lib->run(mic, ref); });
        oursSeconds += std::chrono::duration<double>(t1 - t0).count() + std::chrono::duration<double>(t3 - t2).count();
        libSeconds += libTime;
        farPending.erase(farPending.begin(), farPending.begin() + sent);
        if (log)
            micLog.insert(micLog.end(), mic, mic + kFrame);
        if (played.size() > 4 * (size_t)kRate)
            played.erase(played.begin(), played.end() - kEchoDelay - kFrame);
    }
};

struct Rig {
    std::unique_ptr<HfpAppInst> inst = std::make_unique<HfpAppInst>();
    ApmHooks hk{};
    int savedLen;
    explicit Rig(int packetBytes)
    {
        plat_log_set_min_stderr_prio(PLAT_LOG_WARN);
        savedLen = sco_packet_len;
        sco_packet_len = packetBytes;
        inst->b_talking = HF_CALLSTATUS_TALKING;
        g_instData_hfp.store(inst.get());
        g_micGainLevel = 1;
        g_micGainFactor = 1.0f;
        g_aecSwitch = 0;
        apm_set_sco_sender(sink);
        hk.start = hook_ok;
        hk.stop = hook_ok;
        sco_plc_reset();
        apm_start(&hk);
    }
    ~Rig()
    {
        apm_stop();
        uint8_t frame[VOICE_FRAME_BYTES];
        audio_out(frame, sizeof(frame));   // let go of the closed call
        apm_set_sco_sender(nullptr);
        g_instData_hfp.store(nullptr);
        sco_packet_len = savedLen;
    }
};

double energy(const int16_t *s, size_t n)
{
    double e = 0;
    for (size_t i = 0; i < n; i++)
        e += (double)s[i] * s[i];
    return e;
}

void BM_CallAudioPer10ms(benchmark::State &state)
{
    const int bytes = (int)state.range(0);
    Rig rig(bytes);
    Call call(bytes);

    // Both instances see the whole call from its start.
    Library lib;
    call.lib = &lib;
    // Echo: 4 s of the looped call, what reached the phone against the microphone.
    s_nearSent.clear();
    s_collect = true;
    for (int f = 0; f < kErleFrames; f++)
        call.tenMs(true);
    s_collect = false;
    size_t from = (size_t)kErleFrom * kFrame;
    size_t n = std::min(call.micLog.size(), s_nearSent.size()) - from;
    double erle = 10 * std::log10(energy(&call.micLog[from], n) / std::max(energy(&s_nearSent[from], n), 1.0));

    double oursBest = 1e9, libBest = 1e9, oursTime = 0, libTime = 0;
    uint64_t tens = 0;
    uint64_t sentBefore = s_sent, packetsBefore = call.packets;
    for (auto _ : state) {
        for (int r = 0; r < kRounds; r++) {
            call.oursSeconds = call.libSeconds = 0;
            for (int f = 0; f < kBatchFrames; f++)
                call.tenMs(false);
            oursTime += call.oursSeconds;
            libTime += call.libSeconds;
            oursBest = std::min(oursBest, call.oursSeconds);
            libBest = std::min(libBest, call.libSeconds);
            tens += kBatchFrames;
        }
    }
    double ratio = oursBest / libBest;
    state.counters["ours_us_per_10ms"] = oursTime * 1e6 / (double)tens;
    state.counters["library_us_per_10ms"] = libTime * 1e6 / (double)tens;
    state.counters["ours_over_library"] = ratio;
    state.counters["erle_db"] = erle;
    state.SetItemsProcessed((int64_t)tens);
    fprintf(stderr, "voice_bench %d-byte packets: ours %.2f us, library %.2f us per 10 ms, ratio %.3f (goal <= %.1f), "
            "ERLE %.1f dB (goal >= %.0f)\n",
            bytes, oursBest * 1e6 / kBatchFrames, libBest * 1e6 / kBatchFrames, ratio, kGoalRatio, erle, kGoalErleDb);
    if (s_sent - sentBefore != call.packets - packetsBefore) {
        benchcheck::fail(state, "a SCO packet did not go back to the controller");
        return;
    }
    if (erle < kGoalErleDb) {
        benchcheck::fail(state, "the echo is less than 20 dB down after 2 s");
        return;
    }
    benchcheck::goal(state, ratio <= kGoalRatio, "the voice path costs more than 1.2 times the library's own calls");
}
BENCHMARK(BM_CallAudioPer10ms)->Arg(SCO_PACKET_LEN_A)->Arg(SCO_PACKET_LEN_B)->Unit(benchmark::kMillisecond);

} // namespace

HU_BENCHMARK_MAIN()
