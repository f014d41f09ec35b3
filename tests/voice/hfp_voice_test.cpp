// The voice path between SCO packets and the call audio threads, with fake
// device hooks, a fake mixer, a test clock, the SCO sender seam, and the
// echo canceller's table counting (or replacing) the library's calls.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "apps/apm_webrtc.h"
#include "apps/hfp_inst.h"
#include "apps/hfp_voice.h"
#include "apps/sco_plc.h"
#include "core/command_handlers.h"
#include "core/config_store.h"
#include "core/service_globals.h"
#include "drivers/scheduler/sched.h"
#include "log_capture.h"
#include "test_root.h"
#include "transport/bringup.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- the echo canceller's table: counts, forwarding or standing in ----------

struct Counts {
    std::atomic<int> create{0}, destroy{0}, analyze{0}, delay{0}, level{0}, process{0}, streamLevel{0};
    void clear()
    {
        for (auto *c : {&create, &destroy, &analyze, &delay, &level, &process, &streamLevel})
            c->store(0);
    }
};
Counts g_counts;

ApmEngine *count_create()
{
    g_counts.create++;
    return APM_WEBRTC_OPS.create();
}
void count_destroy(ApmEngine *e)
{
    g_counts.destroy++;
    APM_WEBRTC_OPS.destroy(e);
}
int count_analyze(ApmEngine *e, const int16_t *f)
{
    g_counts.analyze++;
    return APM_WEBRTC_OPS.analyze_reverse(e, f);
}
int count_delay(ApmEngine *e, int ms)
{
    g_counts.delay++;
    return APM_WEBRTC_OPS.set_stream_delay_ms(e, ms);
}
int count_level(ApmEngine *e, int l)
{
    g_counts.level++;
    return APM_WEBRTC_OPS.set_stream_analog_level(e, l);
}
int count_process(ApmEngine *e, int16_t *f)
{
    g_counts.process++;
    return APM_WEBRTC_OPS.process_stream(e, f);
}
int count_stream_level(ApmEngine *e)
{
    g_counts.streamLevel++;
    return APM_WEBRTC_OPS.stream_analog_level(e);
}
const ApmOps COUNTING_OPS = {count_create, count_destroy, count_analyze, count_delay,
                             count_level, count_process, count_stream_level};

// Stand-in engine: counts, leaves frames as they are.
alignas(16) char g_fakeEngine[16];
ApmEngine *fake_create()
{
    g_counts.create++;
    return reinterpret_cast<ApmEngine *>(g_fakeEngine);
}
void fake_destroy(ApmEngine *)
{
    g_counts.destroy++;
}
int fake_analyze(ApmEngine *, const int16_t *)
{
    g_counts.analyze++;
    return 0;
}
int fake_delay(ApmEngine *, int)
{
    g_counts.delay++;
    return 0;
}
int fake_level(ApmEngine *, int)
{
    g_counts.level++;
    return 0;
}
int fake_process(ApmEngine *, int16_t *)
{
    g_counts.process++;
    return 0;
}
int fake_stream_level(ApmEngine *)
{
    g_counts.streamLevel++;
    return 0;
}
const ApmOps FAKE_OPS = {fake_create, fake_destroy, fake_analyze, fake_delay,
                         fake_level, fake_process, fake_stream_level};

// ---- device hooks, mixer, sender, sleep, clock -------------------------------

std::atomic<int> g_startCalls{0}, g_stopCalls{0}, g_startResult{0};
int fake_start(void *)
{
    g_startCalls++;
    return g_startResult.load();
}
int fake_stop(void *)
{
    g_stopCalls++;
    return 0;
}

std::map<int, int> g_mixer;
std::vector<std::pair<int, int>> g_mixerSets;
int fake_mixer_get(void *, int id)
{
    auto it = g_mixer.find(id);
    return it == g_mixer.end() ? -1 : it->second;
}
int fake_mixer_set(void *, int id, int value)
{
    g_mixerSets.push_back({id, value});
    g_mixer[id] = value;
    return 0;
}

std::vector<Bytes> g_sent;
int fake_send(uint8_t *pkt)
{
    g_sent.emplace_back(pkt, pkt + 3 + pkt[2]);
    free(pkt);
    return 1;
}

unsigned g_slept = 0;
void fake_sleep(unsigned us)
{
    g_slept += us;
}

std::atomic<uint32_t> g_now{0};
uint32_t test_clock()
{
    return g_now.load();
}

class VoicePath : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_counts.clear();
        g_startCalls = 0;
        g_stopCalls = 0;
        g_startResult = 0;
        g_mixer.clear();
        g_mixerSets.clear();
        g_sent.clear();
        g_slept = 0;
        g_now = 1000;
        sched_set_clock(test_clock);
        apm_set_ops(&COUNTING_OPS);
        apm_set_mixer(fake_mixer_get, fake_mixer_set);
        apm_set_sco_sender(fake_send);
        apm_set_sleep(fake_sleep);
        savedLen_ = sco_packet_len;
        sco_packet_len = SCO_PACKET_LEN_A;
        sco_plc_reset();
        g_aecSwitch = 0;
        g_micGainFactor = 1.0f;
        g_micGainLevel = 1;
        g_micMute = 0;
        g_dovra_aecdelay = 0;
        inst_ = std::make_unique<HfpAppInst>();
        inst_->b_talking = HF_CALLSTATUS_TALKING;
        g_instData_hfp.store(inst_.get());
        hk_ = ApmHooks{};
        hk_.start = fake_start;
        hk_.stop = fake_stop;
    }
    void TearDown() override
    {
        apm_stop();
        // The test thread lets go of the closed call, as a device thread would.
        uint8_t frame[VOICE_FRAME_BYTES];
        audio_out(frame, sizeof(frame));
        g_instData_hfp.store(nullptr);
        sco_packet_len = savedLen_;
        apm_set_ops(nullptr);
        apm_set_mixer(nullptr, nullptr);
        apm_set_sco_sender(nullptr);
        apm_set_sleep(nullptr);
        sched_set_clock(nullptr);
    }

    // One SCO packet through the hook; what went back to the controller.
    Bytes packet(uint16_t handle, int flags, const Bytes &data)
    {
        uint8_t *p = static_cast<uint8_t *>(malloc(3 + data.size()));
        uint16_t word = (uint16_t)(handle | (flags << 12));
        p[0] = (uint8_t)word;
        p[1] = (uint8_t)(word >> 8);
        p[2] = (uint8_t)data.size();
        memcpy(p + 3, data.data(), data.size());
        size_t before = g_sent.size();
        inComingScoSound(p);
        EXPECT_EQ(g_sent.size(), before + 1);
        return g_sent.empty() ? Bytes{} : g_sent.back();
    }
    // Far-end packet of 24 samples counting on from `next_`.
    Bytes ramp_packet(int flags = 0)
    {
        Bytes d(SCO_PACKET_LEN_A);
        for (int i = 0; i < SCO_PACKET_LEN_A / 2; i++) {
            int16_t v = (int16_t)(++next_);
            memcpy(&d[2 * i], &v, 2);
        }
        return packet(0x0001, flags, d);
    }
    static void advance_us(uint32_t us) { g_now += us; }
    static void frame_of(int16_t *f, int16_t v)
    {
        for (int i = 0; i < VOICE_FRAME_SAMPLES; i++)
            f[i] = (int16_t)(v + i);
    }

    std::unique_ptr<HfpAppInst> inst_;
    ApmHooks hk_{};
    TestRoot root_;
    LogCapture log_;
    int savedLen_ = 0;
    int next_ = 0;
};

// ---- pcm_scale ----------------------------------------------------------------

TEST(PcmScale, TruncatesTowardZeroAndSaturatesAtHalfSteps)
{
    struct Case {
        int16_t in;
        float factor;
        int16_t out;
    };
    const Case cases[] = {
        {100, 0.6f, 60},       {-7, 0.6f, -4},         {7, 0.6f, 4},          {-32768, 0.6f, -19660},
        {32767, 0.99999f, 32767},  // 32766.67: above 32766.5
        {32766, 1.00001f, 32766},  // 32766.33: truncated
        {-32768, 0.99999f, -32768}, // -32767.67: below -32767.5
        {-32767, 1.0000001f, -32767}, {30000, 2.2f, 32767}, {-30000, 2.2f, -32768},
        {1001, 2.2f, 2202},    {-1001, 2.2f, -2202},   {3, 0.8f, 2},          {-3, 0.8f, -2},
        {12345, 1.0f, 12345},
    };
    for (const Case &c : cases) {
        int16_t f[VOICE_FRAME_SAMPLES];
        for (int16_t &s : f)
            s = c.in;
        pcm_scale(f, c.factor);
        EXPECT_EQ(f[0], c.out) << c.in << " x " << c.factor;
        EXPECT_EQ(f[VOICE_FRAME_SAMPLES - 1], c.out);
    }
}

// ---- the SCO hook -------------------------------------------------------------

// Whatever path a packet takes, it goes back with the status flags cleared
// and the handle kept.
TEST_F(VoicePath, StatusFlagsAreClearedOnEveryPath)
{
    struct Case {
        int talking;
        int other;
        int len;
        int flags;
        uint8_t fill;   // every byte sent back
        const char *log;
    };
    const Case cases[] = {
        {HF_CALLSTATUS_IDLE, 0, 48, 1, 0xFF, nullptr},   // logged every 100th packet
        {HF_CALLSTATUS_INCOMMING, 0, 48, 2, 0xFF, nullptr},
        {HF_CALLSTATUS_INCOMMING, 3, 48, 3, 0xFF, "plc0 process Lost hfAudio result=3 len(48)"},
        {HF_CALLSTATUS_TALKING, 0, 48, 1, 0xFF, "plc0 process Lost hfAudio result=1 len(48)"},
        {HF_CALLSTATUS_TALKING, 0, 30, 2, 0xFF, "plc error Lost hfAudio result=2 len(30)"},
        {HF_CALLSTATUS_CALLING, 0, 120, 3, 0xFF, "plc error Lost hfAudio result=3 len(120)"},
    };
    ASSERT_EQ(apm_start(&hk_), 0);
    for (const Case &c : cases) {
        inst_->b_talking = (uint8_t)c.talking;
        inst_->b_call_another = (uint8_t)c.other;
        LogCapture::clear();
        Bytes out = packet(0x0ABC, c.flags, Bytes(c.len, 0x11));
        ASSERT_EQ(out.size(), 3u + c.len);
        EXPECT_EQ(out[0] | (out[1] << 8), 0x0ABC) << c.talking << "/" << c.len;
        for (int i = 0; i < c.len; i++)
            ASSERT_EQ(out[3 + i], c.fill) << i;
        if (c.log) {
            EXPECT_TRUE(LogCapture::has(c.log)) << c.log;
        }
    }
}

// Before the capture thread's first frame: the first far-end packet starts
// the device threads once, the phone gets 0xFF and nothing is played.
TEST_F(VoicePath, BeforeTheFirstCapturedFrameOnlySilenceFlows)
{
    ASSERT_EQ(apm_start(&hk_), 0);
    for (int i = 0; i < 5; i++) {
        Bytes out = ramp_packet();
        for (size_t k = 3; k < out.size(); k++)
            ASSERT_EQ(out[k], 0xFF);
    }
    EXPECT_EQ(g_startCalls.load(), 1);
    EXPECT_TRUE(apm_is_started());
    uint8_t frame[VOICE_FRAME_BYTES];
    EXPECT_EQ(audio_out(frame, sizeof(frame)), 0);
    for (uint8_t b : frame)
        ASSERT_EQ(b, 0xFF);
}

// Once the near end flows: the far end reaches the playback thread 30
// samples late, the microphone reaches the phone (scaled only, with the
// canceller off), and a muted microphone sends zeros.
TEST_F(VoicePath, FarEndPlaysAndNearEndIsSentOnceCaptureRuns)
{
    g_aecSwitch = 2;
    ASSERT_EQ(apm_start(&hk_), 0);
    for (int i = 0; i < 4; i++)
        ramp_packet();
    int16_t mic[VOICE_FRAME_SAMPLES], ref[VOICE_FRAME_SAMPLES] = {};
    frame_of(mic, 500);
    audio_in(mic, ref, VOICE_FRAME_BYTES);
    audio_in(mic, ref, VOICE_FRAME_BYTES);
    int firstSample = next_ + 1;
    Bytes sentNear;
    for (int i = 0; i < 10; i++) {
        Bytes out = ramp_packet();
        sentNear.insert(sentNear.end(), out.begin() + 3, out.end());
    }
    // 320 bytes were captured: six whole packets of them, then 0xFF (a
    // packet is only sent from the pool whole).
    const int whole = (2 * VOICE_FRAME_BYTES / SCO_PACKET_LEN_A) * SCO_PACKET_LEN_A;
    for (int i = 0; i < whole / 2; i++) {
        int16_t v;
        memcpy(&v, &sentNear[2 * i], 2);
        ASSERT_EQ(v, 500 + i % VOICE_FRAME_SAMPLES) << i;
    }
    for (size_t i = whole; i < sentNear.size(); i++)
        ASSERT_EQ(sentNear[i], 0xFF) << i;
    // 240 far-end samples went in: three frames come out, delayed by 30.
    int16_t play[VOICE_FRAME_SAMPLES];
    for (int f = 0; f < 3; f++) {
        ASSERT_EQ(audio_out(play, VOICE_FRAME_BYTES), 1) << f;
        for (int i = 0; i < VOICE_FRAME_SAMPLES; i++)
            ASSERT_EQ(play[i], firstSample - SCO_PLC_OVERLAP_MAX + f * VOICE_FRAME_SAMPLES + i) << f << ":" << i;
    }
    EXPECT_EQ(audio_out(play, VOICE_FRAME_BYTES), 0) << "the pool is empty";
    for (int16_t s : play)
        ASSERT_EQ(s, 0);
    EXPECT_EQ(g_counts.process.load(), 0);

    g_micMute = 1;
    audio_in(mic, ref, VOICE_FRAME_BYTES);
    Bytes out = ramp_packet();
    for (size_t k = 3; k < out.size(); k++)
        ASSERT_EQ(out[k], 0);
}

// A start hook that fails drops the far end and is called again at the next
// once-a-second point, not on every packet.
TEST_F(VoicePath, FailedStartHookIsRetriedOnceASecond)
{
    g_startResult = -1;
    ASSERT_EQ(apm_start(&hk_), 0);
    for (int i = 0; i < 10; i++) {
        ramp_packet();
        advance_us(3750);
    }
    EXPECT_EQ(g_startCalls.load(), 1);
    EXPECT_FALSE(apm_is_started());
    EXPECT_TRUE(LogCapture::has("apm_farend  apm_hk_start error"));
    g_startResult = 0;
    advance_us(1000000);
    ramp_packet();
    EXPECT_EQ(g_startCalls.load(), 2);
    EXPECT_TRUE(apm_is_started());
    ramp_packet();
    EXPECT_EQ(g_startCalls.load(), 2);
}

// ---- mixer gains ----------------------------------------------------------------

TEST_F(VoicePath, MixerTargetsAtUnmuteAreRestoredAtStop)
{
    struct Case {
        int level;
        int target;
    };
    const Case cases[] = {{0, 5}, {1, 6}, {2, 7}, {3, 7}};
    for (const Case &c : cases) {
        g_mixer = {{191, 3}, {192, 4}};
        g_mixerSets.clear();
        g_micGainLevel = c.level;
        ASSERT_EQ(apm_start(&hk_), 0);
        ramp_packet();
        apm_set_unmute_countdown(1);
        advance_us(1000001);
        ramp_packet();
        EXPECT_EQ(apm_unmute_countdown(), 0);
        EXPECT_EQ(g_mixer[191], c.target) << c.level;
        EXPECT_EQ(g_mixer[192], c.target) << c.level;
        apm_stop();
        EXPECT_EQ(g_mixer[191], 3) << c.level;
        EXPECT_EQ(g_mixer[192], 4) << c.level;
    }
}

TEST_F(VoicePath, MixerAlreadyAtTheTargetIsLeftAlone)
{
    g_mixer = {{191, 6}, {192, 6}};
    ASSERT_EQ(apm_start(&hk_), 0);
    ramp_packet();
    apm_set_unmute_countdown(1);
    advance_us(1000001);
    ramp_packet();
    apm_stop();
    EXPECT_TRUE(g_mixerSets.empty());
    EXPECT_TRUE(LogCapture::has("######################NORMAL mic(6) same"));
}

// ---- echo cancellation ----------------------------------------------------------

// Far-end speech-like noise (bursts of a few syllables) played, heard back
// through a 5 ms echo path at half level, no near-end speech.
struct EchoScene {
    std::vector<int16_t> far, mic;
    explicit EchoScene(int frames, int delaySamples = 40, double gain = 0.5)
    {
        int n = frames * VOICE_FRAME_SAMPLES;
        far.resize(n);
        mic.resize(n);
        std::mt19937 rng(7);
        std::normal_distribution<double> g(0, 1);
        double lp = 0;
        for (int i = 0; i < n; i++) {
            double env = 0.55 + 0.45 * std::sin(2 * M_PI * 3.0 * i / 8000.0);
            lp = 0.6 * lp + 0.4 * g(rng);
            far[i] = (int16_t)std::lround(std::clamp(6000.0 * env * lp, -32768.0, 32767.0));
        }
        for (int i = 0; i < n; i++)
            mic[i] = i >= delaySamples ? (int16_t)std::lround(gain * far[i - delaySamples]) : 0;
    }
};

double energy(const int16_t *s, size_t n)
{
    double e = 0;
    for (size_t i = 0; i < n; i++)
        e += (double)s[i] * s[i];
    return e;
}

TEST_F(VoicePath, EchoOfTheFarEndIsRemovedFromTheNearEnd)
{
    const int frames = 300;
    EchoScene scene(frames);
    ASSERT_EQ(apm_start(&hk_), 0);
    std::vector<int16_t> sent;
    for (int f = 0; f < frames; f++) {
        audio_in(&scene.mic[f * VOICE_FRAME_SAMPLES], &scene.far[f * VOICE_FRAME_SAMPLES], VOICE_FRAME_BYTES);
        int16_t out[VOICE_FRAME_SAMPLES];
        apm_nearend(reinterpret_cast<uint8_t *>(out), VOICE_FRAME_BYTES);
        sent.insert(sent.end(), out, out + VOICE_FRAME_SAMPLES);
        advance_us(10000);
    }
    EXPECT_EQ(g_counts.process.load(), frames);
    EXPECT_EQ(g_counts.analyze.load(), frames);
    size_t from = 200 * VOICE_FRAME_SAMPLES;
    double in = energy(&scene.mic[from], scene.mic.size() - from);
    double out = energy(&sent[from], sent.size() - from);
    double db = 10 * std::log10(in / std::max(out, 1.0));
    EXPECT_GE(db, 10.0) << "echo attenuation after 2 s: " << db << " dB";
}

// With "persist.kv.noaec" = 1 no ProcessStream runs: the microphone is only
// scaled, and the reverse stream moves to the playback side.
TEST_F(VoicePath, EchoCancellerOffOnlyScalesTheMicrophone)
{
    std::filesystem::create_directories(root_.at("/system"));
    std::ofstream(root_.at("/system/build.prop")) << "persist.kv.noaec=1\n";
    g_aecSwitch = (uint8_t)get_noaec();   // as the service start reads it
    ASSERT_EQ(g_aecSwitch, 2);
    g_micGainFactor = 2.2f;
    ASSERT_EQ(apm_start(&hk_), 0);
    int16_t mic[VOICE_FRAME_SAMPLES], ref[VOICE_FRAME_SAMPLES];
    frame_of(mic, -40);
    frame_of(ref, 900);
    for (int f = 0; f < 20; f++)
        audio_in(mic, ref, VOICE_FRAME_BYTES);
    int16_t expect[VOICE_FRAME_SAMPLES];
    memcpy(expect, mic, sizeof(expect));
    pcm_scale(expect, 2.2f);
    for (int f = 0; f < 20; f++) {
        int16_t out[VOICE_FRAME_SAMPLES];
        apm_nearend(reinterpret_cast<uint8_t *>(out), VOICE_FRAME_BYTES);
        ASSERT_EQ(memcmp(out, expect, sizeof(out)), 0) << f;
    }
    EXPECT_EQ(g_counts.process.load(), 0);
    EXPECT_EQ(g_counts.delay.load(), 0);
    EXPECT_EQ(g_counts.analyze.load(), 0);
    for (int i = 0; i < 10; i++)
        ramp_packet();
    int16_t play[VOICE_FRAME_SAMPLES];
    ASSERT_EQ(audio_out(play, VOICE_FRAME_BYTES), 1);
    EXPECT_EQ(g_counts.analyze.load(), 1);
    EXPECT_EQ(g_counts.process.load(), 0);
}

// Every 180 s of capture the instance is rebuilt on the capture thread.
TEST_F(VoicePath, EchoCancellerIsRebuiltEvery180Seconds)
{
    apm_set_ops(&FAKE_OPS);
    ASSERT_EQ(apm_start(&hk_), 0);
    int16_t mic[VOICE_FRAME_SAMPLES] = {}, ref[VOICE_FRAME_SAMPLES] = {};
    uint8_t out[VOICE_FRAME_BYTES];
    for (int f = 0; f <= 181 * 100 + 1; f++) {
        audio_in(mic, ref, VOICE_FRAME_BYTES);
        apm_nearend(out, sizeof(out));
        advance_us(10000);
    }
    EXPECT_EQ(g_counts.create.load(), 2);
    EXPECT_EQ(g_counts.destroy.load(), 1);
    EXPECT_TRUE(LogCapture::has("############################aec_reset end"));
}

// ---- lifecycle -------------------------------------------------------------------

TEST_F(VoicePath, StopWithoutAStartedPathWaitsAtMost200ms)
{
    g_startResult = -1;
    ASSERT_EQ(apm_start(&hk_), 0);
    ramp_packet();
    apm_stop();
    EXPECT_EQ(g_slept, 20u * 10000u + 1000u);
    EXPECT_EQ(g_stopCalls.load(), 1);
    g_slept = 0;
    apm_stop();
    EXPECT_EQ(g_slept, 0u);
    EXPECT_TRUE(LogCapture::has("apm_stop false == started error && NULL == apm"));
}

// Audio on twice without a device start between: the first call's
// instance and pools are released before the second's are made.
TEST_F(VoicePath, SecondAudioOnReleasesTheFirstCallsPath)
{
    apm_set_ops(&FAKE_OPS);
    ASSERT_EQ(apm_start(&hk_), 0);
    ASSERT_EQ(apm_start(&hk_), 0);
    EXPECT_EQ(g_counts.create.load(), 2);
    EXPECT_EQ(g_counts.destroy.load(), 1);
    EXPECT_EQ(g_stopCalls.load(), 0);
    // With the device threads started, a second start changes nothing.
    ramp_packet();
    ASSERT_EQ(apm_start(&hk_), 0);
    EXPECT_EQ(g_counts.create.load(), 2);
    EXPECT_TRUE(LogCapture::has("apm_start true == started &&  NULL != apm So error"));
}

// A device thread that the stop gave up on still holds its call's path:
// it is freed only when that thread lets go (its next frame finds the path
// closed, or the thread ends), never under it.
TEST_F(VoicePath, LateDeviceThreadFreesTheClosedPath)
{
    apm_set_ops(&FAKE_OPS);
    ASSERT_EQ(apm_start(&hk_), 0);
    ramp_packet();
    std::mutex m;
    std::condition_variable cv;
    int step = 0;
    auto wait_for = [&](int s) {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return step >= s; });
    };
    auto go = [&](int s) {
        {
            std::lock_guard<std::mutex> g(m);
            step = s;
        }
        cv.notify_all();
    };
    std::thread capture([&] {
        int16_t mic[VOICE_FRAME_SAMPLES] = {}, ref[VOICE_FRAME_SAMPLES] = {};
        audio_in(mic, ref, VOICE_FRAME_BYTES);
        go(1);
        wait_for(2);   // "blocked in the device" across the stop and a new call
        audio_in(mic, ref, VOICE_FRAME_BYTES);
        go(3);
        wait_for(4);
    });
    wait_for(1);
    apm_stop();
    EXPECT_EQ(g_counts.destroy.load(), 0) << "the capture thread still holds the first call";
    ASSERT_EQ(apm_start(&hk_), 0);
    go(2);
    wait_for(3);
    EXPECT_EQ(g_counts.destroy.load(), 1) << "its next frame let go of the closed call";
    apm_stop();
    EXPECT_EQ(g_counts.destroy.load(), 1) << "it holds the second call now";
    go(4);
    capture.join();
    EXPECT_EQ(g_counts.destroy.load(), 2) << "the thread's end let go of it";
}

// The three threads of a call at once, with the canceller off (the reverse
// stream on the playback thread) and rebuilt on the capture thread every
// 180 s of a fast clock: the instance is shared only under its lock, the
// pools only through their counters (ThreadSanitizer checks the run).
TEST_F(VoicePath, SchedulerPlaybackAndCaptureRunTogether)
{
    g_aecSwitch = 2;
    apm_set_ops(&FAKE_OPS);
    ASSERT_EQ(apm_start(&hk_), 0);
    std::atomic<bool> done{false};
    std::atomic<int> played{0};
    std::thread capture([&] {
        int16_t mic[VOICE_FRAME_SAMPLES], ref[VOICE_FRAME_SAMPLES] = {};
        for (int f = 0; f < 2000; f++) {
            frame_of(mic, (int16_t)f);
            audio_in(mic, ref, VOICE_FRAME_BYTES);
            advance_us(1000001);   // a second per frame
        }
        done = true;
    });
    std::thread playback([&] {
        int16_t play[VOICE_FRAME_SAMPLES];
        while (!done.load())
            played += audio_out(play, VOICE_FRAME_BYTES);
    });
    size_t sent = 0;
    while (!done.load()) {
        ramp_packet(sent % 10 == 9 ? 1 : 0);
        sent++;
    }
    capture.join();
    playback.join();
    apm_stop();
    EXPECT_GE(g_counts.create.load(), 1 + 2000 / 180 - 1);
    EXPECT_EQ(g_counts.process.load(), 0);
    EXPECT_EQ(g_counts.analyze.load(), played.load());
    ASSERT_EQ(g_sent.size(), sent);
    for (const Bytes &b : g_sent)
        ASSERT_EQ(b[1] & 0x30, 0);
}

// ---- debug dumps -----------------------------------------------------------------

std::vector<int16_t> read_samples(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> s(b.size() / 2);
    memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

TEST_F(VoicePath, DebugModeDumpsTheFourStreams)
{
    ASSERT_EQ(shared_state_page_create(), 0);
    set_btdebug(1);
    mode_t old = umask(0);
    apm_set_ops(&FAKE_OPS);
    ASSERT_EQ(apm_start(&hk_), 0);
    umask(old);
    const std::string dir = root_.at("/data/media/0/dovradebug");
    const char *names[] = {"dovra_record.pcm", "dovra_play.pcm", "dovra_aec_play.pcm", "dovra_aec_record.pcm"};
    for (const char *n : names) {
        struct stat st;
        ASSERT_EQ(stat((dir + "/" + n).c_str(), &st), 0) << n;
        EXPECT_EQ(st.st_mode & 0777, 0777u) << n;
    }
    ramp_packet();
    int16_t mic[VOICE_FRAME_SAMPLES], ref[VOICE_FRAME_SAMPLES];
    frame_of(mic, 100);
    frame_of(ref, 1000);
    g_micGainFactor = 0.8f;
    audio_in(mic, ref, VOICE_FRAME_BYTES);
    audio_in(mic, ref, VOICE_FRAME_BYTES);
    for (int i = 0; i < 7; i++)
        ramp_packet();
    int16_t play[VOICE_FRAME_SAMPLES];
    ASSERT_EQ(audio_out(play, VOICE_FRAME_BYTES), 1);
    apm_stop();
    set_btdebug(0);

    std::vector<int16_t> scaledRef(ref, ref + VOICE_FRAME_SAMPLES), scaledMic(mic, mic + VOICE_FRAME_SAMPLES);
    pcm_scale(scaledRef.data(), 0.6f);
    pcm_scale(scaledMic.data(), 0.8f);
    auto twice = [](const std::vector<int16_t> &v) {
        std::vector<int16_t> t = v;
        t.insert(t.end(), v.begin(), v.end());
        return t;
    };
    EXPECT_EQ(read_samples(dir + "/dovra_aec_record.pcm"), twice(std::vector<int16_t>(mic, mic + 80)));
    EXPECT_EQ(read_samples(dir + "/dovra_aec_play.pcm"), twice(scaledRef));
    EXPECT_EQ(read_samples(dir + "/dovra_record.pcm"), twice(scaledMic));
    EXPECT_EQ(read_samples(dir + "/dovra_play.pcm"), std::vector<int16_t>(play, play + VOICE_FRAME_SAMPLES));
}

TEST_F(VoicePath, NoDumpsOutsideDebugMode)
{
    ASSERT_EQ(apm_start(&hk_), 0);
    struct stat st;
    EXPECT_NE(stat(root_.at("/data/media/0/dovradebug").c_str(), &st), 0);
    EXPECT_TRUE(LogCapture::has("bt_release, don't DumpHfpAudio"));
}

} // namespace
