// The call voice path between SCO packets (scheduler thread) and the 10 ms
// frames of the call audio threads.
//
// Each SCO audio-on makes one session: the two pools, the audio-processing
// instance and the dumps. The scheduler thread owns the current session;
// a device thread binds itself to the current session on each call and
// keeps a reference to it until it calls again or ends. apm_stop only
// closes the session: whoever drops the last reference (the path itself,
// or a thread that was still blocked in the device when the stop gave up
// on it) frees it, so a late thread never touches freed pools.
#include "apps/hfp_voice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "apps/apm_webrtc.h"
#include "apps/audio_app.h"
#include "apps/audio_pool.h"
#include "apps/hfp_audio_dev.h"
#include "apps/hfp_inst.h"
#include "apps/sco_plc.h"
#include "core/command_handlers.h"
#include "core/dovra_log.h"
#include "core/service_globals.h"
#include "drivers/scheduler/sched.h"
#include "platform/hu_root.h"
#include "stack/hci/hci_adapter.h"
#include "transport/bringup.h"

namespace {

constexpr uint32_t WINDOW_US = 999999;        // "more than this" is a second
constexpr int RESET_EVERY_S = 180;            // echo-canceller rebuild
constexpr int LOG_EVERY_PACKETS = 100;
constexpr int STOP_WAIT_STEPS = 20;
constexpr unsigned STOP_WAIT_STEP_US = 10000;
constexpr unsigned STOP_SETTLE_US = 1000;
constexpr float REFERENCE_FACTOR = 0.6f;
constexpr uint16_t SCO_STATUS_MASK = 0x3000;  // packet status flags of the handle word
constexpr int SCO_STATUS_SHIFT = 12;
constexpr uint8_t SILENCE = 0xFF;
constexpr int AEC_MODE_NORMAL = 0;
constexpr int AEC_MODE_OFF = 2;
constexpr size_t DUMP_PATH_MAX = 64;          // of the fixed path, without the root
constexpr mode_t DUMP_MODE = 0777;

const char DUMP_DIR[] = "/data/media/0/dovradebug";
const char *const DUMP_NAMES[APM_DUMP_KINDS] = {
    "%s/dovra_record.pcm",
    "%s/dovra_play.pcm",
    "%s/dovra_aec_play.pcm",
    "%s/dovra_aec_record.pcm",
};

const float SPK_FACTORS[] = {0.8f, 1.0f, 2.4f, 2.8f};

// Call mixer values set at unmute, by microphone gain level.
struct MixerTarget {
    int mic;
    int spk;
    const char *name;
};
const MixerTarget MIXER_TARGETS[] = {
    {5, 5, "LOW"},
    {6, 6, "NORMAL"},
    {7, 7, "LARGE"},
    {7, 7, "MAX"},
};

struct VoiceSession {
    std::atomic<int> refs{1};                 // the path's own + each bound thread
    std::atomic<bool> nearFlowing{false};     // the first captured frame came
    AudioPool *playPool = nullptr;            // scheduler -> playback thread
    AudioPool *recordPool = nullptr;          // capture thread -> scheduler
    int mode = AEC_MODE_NORMAL;
    int delayMs = 0;
    // Settings as the call began, for the set-up log of every rebuild.
    int micLevel = 0;
    float micFactor = 1.0f;
    float spkFactor = 1.0f;
    const ApmOps *ops = nullptr;

    // Each device side runs one call at a time, so that a late thread of an
    // earlier start and the new one never act as two producers.
    std::mutex inLock;
    std::mutex outLock;
    // The instance is used by both device threads and rebuilt by capture.
    std::mutex apmLock;
    ApmEngine *apm = nullptr;

    int dumpFd[APM_DUMP_KINDS] = {-1, -1, -1, -1};   // under both side locks to close

    // Capture side (inLock).
    uint32_t inWindow = 0;
    bool inWindowStarted = false;
    uint32_t inBytes = 0;
    int seconds = 0;
    bool resetRequested = false;
    // Playback side (outLock).
    uint32_t outWindow = 0;
    bool outWindowStarted = false;
    uint32_t outBytes = 0;
};

struct MixerSaved {
    int value;
    bool changed;
};

// Scheduler thread's state.
ApmHooks *s_hk = nullptr;
std::atomic<bool> s_apmStarted{false};
bool s_startFailed = false;
MixerSaved s_mixerSaved[2] = {{0, false}, {0, false}};   // mic, spk
uint32_t s_farWindow = 0, s_farBytes = 0;
bool s_farWindowStarted = false;
uint32_t s_nearWindow = 0, s_nearBytes = 0;
bool s_nearWindowStarted = false;
unsigned s_hookPackets = 0;

std::atomic<int> s_unmuteCountdown{0};
// Analog level handed to the gain control, carried from call to call.
std::atomic<int> s_analogLevel{0};

// The current session: written by the scheduler thread under the lock,
// read by the device threads under it.
std::mutex s_sessionLock;
VoiceSession *s_current = nullptr;

std::atomic<ApmMixerGetFn> s_mixerGet{mixerGetValue};
std::atomic<ApmMixerSetFn> s_mixerSet{mixerSetValue};
std::atomic<ApmScoSendFn> s_scoSend{hciSendSco};

void real_sleep(unsigned us)
{
    usleep(us);
}
std::atomic<ApmSleepFn> s_sleep{real_sleep};

ApmHooks s_hkRecord;

// ---- sessions ---------------------------------------------------------------

void dump_close(VoiceSession *s)
{
    for (int &fd : s->dumpFd) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

void session_free(VoiceSession *s)
{
    if (s->apm)
        s->ops->destroy(s->apm);
    freePool(s->playPool);
    freePool(s->recordPool);
    dump_close(s);
    delete s;
}

void session_release(VoiceSession *s)
{
    if (s && s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        session_free(s);
}

// The session a device thread last used; dropped at thread end.
struct ThreadBinding {
    VoiceSession *s = nullptr;
    ~ThreadBinding() { session_release(s); }
};
thread_local ThreadBinding t_binding;

// The calling device thread's session for this frame, or null when the path
// is closed. A session left behind is released here (freed when last).
VoiceSession *bind_current()
{
    VoiceSession *old = nullptr;
    VoiceSession *cur;
    {
        std::lock_guard<std::mutex> g(s_sessionLock);
        cur = s_current;
        if (t_binding.s != cur) {
            old = t_binding.s;
            if (cur)
                cur->refs.fetch_add(1, std::memory_order_relaxed);
            t_binding.s = cur;
        }
    }
    session_release(old);
    return cur;
}

// The current session with a reference of the caller's own (released with
// session_release), for calls outside the device threads' frames.
VoiceSession *acquire_current()
{
    std::lock_guard<std::mutex> g(s_sessionLock);
    if (s_current)
        s_current->refs.fetch_add(1, std::memory_order_relaxed);
    return s_current;
}

// ---- dumps ------------------------------------------------------------------

void dump_start(VoiceSession *s)
{
    if (!get_btdebug()) {
        DLOGD("%s bt_release, don't DumpHfpAudio", "apm_dump_start");
        return;
    }
    std::string dir = hu_path(DUMP_DIR);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 && hu_mkdirs(dir, DUMP_MODE) != 0)
        DLOGE("%s error: mkdir %s failed\n", "apm_dump_start", DUMP_DIR);
    for (int k = 0; k < APM_DUMP_KINDS; k++) {
        char fixed[DUMP_PATH_MAX];
        int n = snprintf(fixed, sizeof(fixed), DUMP_NAMES[k], DUMP_DIR);
        if (n < 0 || (size_t)n >= sizeof(fixed))
            continue;
        std::string path = hu_path(fixed);
        s->dumpFd[k] = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, DUMP_MODE);
        if (s->dumpFd[k] < 0)
            DLOGE("%s error: open %s failed\n", "apm_dump_start", fixed);
    }
}

// Called under the side lock that owns the kind.
void dump_write(VoiceSession *s, int kind, const void *data, int len)
{
    if (kind < 0 || kind >= APM_DUMP_KINDS || s->dumpFd[kind] < 0 || len <= 0)
        return;
    ssize_t w = write(s->dumpFd[kind], data, (size_t)len);
    (void)w;
}

// ---- echo canceller ---------------------------------------------------------

float spk_factor()
{
    int l = g_spkGainLevel;
    return l >= 0 && l <= 3 ? SPK_FACTORS[l] : 1.0f;
}

void aec_create(VoiceSession *s)
{
    s->apm = s->ops->create();
    DLOGD("Aec gain(%d) mic(%f) spk(%f) delay(%d) aec(%d) noice(%d) gainlevel(%d)", s->micLevel,
          (double)s->micFactor, (double)s->spkFactor, s->delayMs, 1, 3, 1);
}

// apmLock held.
int aec_reset_locked(VoiceSession *s)
{
    DLOGD("############################aec_reset start");
    if (!s || !s->apm) {
        DLOGD("aec_reset NULL == apm So return");
        return 1;
    }
    s->ops->destroy(s->apm);
    aec_create(s);
    DLOGD("############################aec_reset end");
    return 1;
}

// ---- mixer gains ------------------------------------------------------------

void set_call_mixer(int ctl, int id, int target, const char *levelName)
{
    const char *what = ctl == 0 ? "mic" : "spk";
    int cur = s_mixerGet.load()(nullptr, id);
    if (cur == target) {
        DLOGD("######################%s %s(%d) same", levelName, what, cur);
        return;
    }
    // A failed read leaves nothing to restore; an earlier saved value is the
    // one from before this call's first change.
    if (cur >= 0 && !s_mixerSaved[ctl].changed) {
        s_mixerSaved[ctl].value = cur;
        s_mixerSaved[ctl].changed = true;
    }
    DLOGD("######################%s %s(%d) -> (%d)", levelName, what, cur, target);
    s_mixerSet.load()(nullptr, id, target);
}

void apply_call_mixer_gains()
{
    int level = g_micGainLevel;
    if (level < 0 || level > 3)
        return;
    const MixerTarget &t = MIXER_TARGETS[level];
    set_call_mixer(0, MIXER_CTL_CALL_MIC_GAIN, t.mic, t.name);
    set_call_mixer(1, MIXER_CTL_CALL_SPK_GAIN, t.spk, t.name);
}

void restore_call_mixer()
{
    static const int IDS[2] = {MIXER_CTL_CALL_MIC_GAIN, MIXER_CTL_CALL_SPK_GAIN};
    for (int c = 0; c < 2; c++) {
        if (!s_mixerSaved[c].changed)
            continue;
        s_mixerSet.load()(nullptr, IDS[c], s_mixerSaved[c].value);
        s_mixerSaved[c].changed = false;
    }
}

// ---- once a second ----------------------------------------------------------

bool window_passed(uint32_t &start, bool &started, uint32_t now)
{
    if (!started) {
        started = true;
        start = now;
        return false;
    }
    if ((uint32_t)(now - start) > WINDOW_US) {
        start = now;
        return true;
    }
    return false;
}

int call_start_hook()
{
    if (!s_hk || !s_hk->start)
        return 0;
    return s_hk->start(s_hk->user);
}

void far_end_second()
{
    watchdog_connecting_count.store(0);
    int c = s_unmuteCountdown.load();
    while (c > 0 && !s_unmuteCountdown.compare_exchange_weak(c, c - 1)) {
    }
    if (c == 1) {
        hfp_audio_vol(1.0f);
        apply_call_mixer_gains();
    }
    if (s_startFailed && call_start_hook() == 0) {
        s_apmStarted.store(true);
        s_startFailed = false;
    }
}

void close_current_session()
{
    VoiceSession *s;
    {
        std::lock_guard<std::mutex> g(s_sessionLock);
        s = s_current;
        s_current = nullptr;
    }
    if (!s)
        return;
    {
        // The dumps end with the call even when a thread is still bound.
        std::scoped_lock g(s->inLock, s->outLock);
        dump_close(s);
    }
    session_release(s);
}

} // namespace

// ---- scheduler thread -------------------------------------------------------

ApmHooks *apm_hk_get(void *user)
{
    s_hkRecord = ApmHooks{};
    s_hkRecord.user = user;
    s_hkRecord.start = kelvor4093_android12_apm_start;
    s_hkRecord.stop = kelvor4093_android12_apm_stop;
    s_hkRecord.delay = apm_hk_get_delay;
    s_hkRecord.write = apm_hk_write;
    return &s_hkRecord;
}

int apm_start(ApmHooks *hk)
{
    if (s_apmStarted.load() && s_current && s_current->apm) {
        DLOGE("apm_start true == started &&  NULL != apm So error");
        return 0;
    }
    if (s_apmStarted.load()) {
        DLOGD("%s true == started So stop audio", __func__);
        if (s_hk && s_hk->stop)
            s_hk->stop(s_hk->user);
        s_apmStarted.store(false);
    }
    // Audio on twice: the earlier call's instance and pools go first.
    close_current_session();
    s_hk = hk;
    // A new call tries its device start at its own first packet.
    s_startFailed = false;
    VoiceSession *s = new VoiceSession;
    s->ops = apm_ops();
    s->mode = g_aecSwitch == AEC_MODE_OFF ? AEC_MODE_OFF : AEC_MODE_NORMAL;
    s->delayMs = g_dovra_aecdelay;
    s->micLevel = g_micGainLevel;
    s->micFactor = g_micGainFactor;
    s->spkFactor = spk_factor();
    aec_create(s);
    s->recordPool = newPool(VOICE_POOL_BYTES);
    s->playPool = newPool(VOICE_POOL_BYTES);
    dump_start(s);
    {
        std::lock_guard<std::mutex> g(s_sessionLock);
        s_current = s;
    }
    DLOGD("apm_start end");
    return 0;
}

void apm_stop()
{
    DLOGD("stop start");
    if (!s_apmStarted.load() && !s_current) {
        DLOGE("apm_stop false == started error && NULL == apm\n");
        return;
    }
    for (int i = 0; i < STOP_WAIT_STEPS && !s_apmStarted.load(); i++) {
        DLOGD("apm_stop Because start false, wait (%d)ms", (i + 1) * (int)(STOP_WAIT_STEP_US / 1000));
        s_sleep.load()(STOP_WAIT_STEP_US);
    }
    s_apmStarted.store(false);
    s_unmuteCountdown.store(0);
    s_sleep.load()(STOP_SETTLE_US);
    restore_call_mixer();
    if (s_hk && s_hk->stop)
        s_hk->stop(s_hk->user);
    close_current_session();
    DLOGD("stop end");
}

int apm_farend(uint8_t *buf, int len)
{
    s_farBytes += (uint32_t)len;
    if (window_passed(s_farWindow, s_farWindowStarted, sched_now_us())) {
        DLOGD("######################o(s) %d byte/s", (int)s_farBytes);
        s_farBytes = 0;
        far_end_second();
    }
    if (!s_apmStarted.load()) {
        if (s_startFailed)
            return -1;
        if (call_start_hook() != 0) {
            DLOGE("apm_farend  apm_hk_start error\n");
            s_startFailed = true;
            return -1;
        }
        s_apmStarted.store(true);
    }
    VoiceSession *s = s_current;
    if (s && s->nearFlowing.load(std::memory_order_acquire)) {
        if (pushPool(s->playPool, buf, (uint32_t)len) < 0)
            DLOGE("apm_farend PushPlayData err.\n");
        return len;
    }
    memset(buf, SILENCE, (size_t)len);
    DLOGD("apm_farend RecordData Zero(%d), So Free PlayData", len);
    return len;
}

int apm_nearend(uint8_t *buf, int len)
{
    memset(buf, SILENCE, (size_t)len);
    s_nearBytes += (uint32_t)len;
    if (window_passed(s_nearWindow, s_nearWindowStarted, sched_now_us())) {
        DLOGD("######################r(d) %d byte/s", (int)s_nearBytes);
        s_nearBytes = 0;
    }
    VoiceSession *s = s_current;
    if (s && s->nearFlowing.load(std::memory_order_acquire)) {
        if (popPool(s->recordPool, buf, (uint32_t)len) < 0) {
            DLOGE("nearend_fd[READ] GetRecordData err(%d)\n",
                  s->recordPool ? (int)s->recordPool->popResult.load() : -1);
            memset(buf, SILENCE, (size_t)len);
        }
    } else {
        DLOGD("apm_nearend Because Reciev RecordData Zero, So Free RecordData");
    }
    return len;
}

int inComingScoSound(uint8_t *pkt)
{
    if (!pkt)
        return 0;
    uint16_t word = (uint16_t)(pkt[0] | (pkt[1] << 8));
    int flags = (word & SCO_STATUS_MASK) >> SCO_STATUS_SHIFT;
    int len = pkt[2];
    uint8_t *data = pkt + HCI_SCO_HDR_LEN;
    bool logNow = (s_hookPackets++ % LOG_EVERY_PACKETS) == 0;

    HfpAppInst *inst = g_instData_hfp.load();
    int talking = inst ? (int)inst->b_talking.load() : (int)HF_CALLSTATUS_IDLE;
    int other = 0;
    if (inst) {
        HfpGuard g(hfp_lock());
        other = inst->b_call_another;
    }
    if (talking == HF_CALLSTATUS_IDLE || (talking == HF_CALLSTATUS_INCOMMING && other != 3)) {
        memset(data, SILENCE, (size_t)len);
        if (logNow)
            DLOGD("%s Because Cur(%d) and othercall(%d) so mute playing", __func__, talking, other);
    } else {
        int fs = sco_plc_frame_size();
        if (len == sco_packet_len && len == 2 * fs) {
            // The data follows a 3-byte header: work on an aligned copy.
            int16_t frame[SCO_PLC_MAX_FRAME];
            if (flags) {
                DLOGD("plc0 process Lost hfAudio result=%d len(%d)", flags, len);
                memset(frame, 0, sizeof(frame));
                sco_plc_lost_frame(frame);
            } else {
                memcpy(frame, data, (size_t)len);
                sco_plc_good_frame(frame);
            }
            memcpy(data, frame, (size_t)len);
        } else if (flags) {
            DLOGD("plc error Lost hfAudio result=%d len(%d)", flags, len);
        }
        apm_farend(data, len);
        apm_nearend(data, len);
        if (g_micMute.load()) {
            memset(data, 0, (size_t)len);
            if (logNow)
                DLOGD("%s Cur Mic Is mute", __func__);
        }
    }
    // The status flags were ours to read; what goes back carries none.
    word = (uint16_t)(word & ~SCO_STATUS_MASK);
    pkt[0] = (uint8_t)(word & 0xFF);
    pkt[1] = (uint8_t)(word >> 8);
    return s_scoSend.load()(pkt);
}

// ---- device threads ---------------------------------------------------------

int audio_out(void *buf, int len)
{
    VoiceSession *s = bind_current();
    if (!s || len != VOICE_FRAME_BYTES) {
        memset(buf, SILENCE, len > 0 ? (size_t)len : 0);
        return 0;
    }
    std::lock_guard<std::mutex> g(s->outLock);
    s->outBytes += (uint32_t)len;
    if (window_passed(s->outWindow, s->outWindowStarted, sched_now_us())) {
        DLOGD("######################o(d) %d byte/s", (int)s->outBytes);
        s->outBytes = 0;
    }
    if (!s->nearFlowing.load(std::memory_order_acquire)) {
        memset(buf, SILENCE, (size_t)len);
        DLOGD("audio_out RecordData Zero(%d) So Free PlayData", len);
        return 0;
    }
    if (popPool(s->playPool, buf, (uint32_t)len) < 0) {
        memset(buf, 0, (size_t)len);
        DLOGE("GetPlayData err(%d) abort(%d)\n", s->playPool ? (int)s->playPool->popResult.load() : -1,
              (int)poolStored(s->playPool));
        return 0;
    }
    if (s->mode == AEC_MODE_OFF) {
        std::lock_guard<std::mutex> a(s->apmLock);
        if (s->apm) {
            int16_t frame[VOICE_FRAME_SAMPLES];
            memcpy(frame, buf, sizeof(frame));
            dump_write(s, APM_DUMP_AEC_PLAY, frame, sizeof(frame));
            int r = s->ops->analyze_reverse(s->apm, frame);
            if (r != 0)
                DLOGE("%s error: anlayze  : %d\n", __func__, r);
        }
    }
    dump_write(s, APM_DUMP_PLAY, buf, len);
    return 1;
}

void audio_in(const int16_t *mic, const int16_t *ref, int len)
{
    VoiceSession *s = bind_current();
    if (!s || len != VOICE_FRAME_BYTES || !mic || !ref)
        return;
    std::lock_guard<std::mutex> g(s->inLock);
    s->nearFlowing.store(true, std::memory_order_release);
    s->inBytes += (uint32_t)len;
    if (window_passed(s->inWindow, s->inWindowStarted, sched_now_us())) {
        DLOGD("######################r(s) %d byte/s", (int)s->inBytes);
        s->inBytes = 0;
        if (++s->seconds % RESET_EVERY_S == 0)
            s->resetRequested = true;
    }
    int16_t nearFrame[VOICE_FRAME_SAMPLES];
    {
        std::lock_guard<std::mutex> a(s->apmLock);
        if (s->mode == AEC_MODE_NORMAL) {
            int16_t reference[VOICE_FRAME_SAMPLES];
            memcpy(reference, ref, sizeof(reference));
            pcm_scale(reference, REFERENCE_FACTOR);
            dump_write(s, APM_DUMP_AEC_PLAY, reference, sizeof(reference));
            if (s->apm) {
                int r = s->ops->analyze_reverse(s->apm, reference);
                if (r != 0)
                    DLOGE("%s error: anlayze  : %d\n", __func__, r);
            }
        }
        memcpy(nearFrame, mic, sizeof(nearFrame));
        dump_write(s, APM_DUMP_AEC_RECORD, nearFrame, sizeof(nearFrame));
        if (s->mode != AEC_MODE_OFF && s->apm) {
            s->ops->set_stream_delay_ms(s->apm, s->delayMs);
            s->ops->set_stream_analog_level(s->apm, s_analogLevel);
            int r = s->ops->process_stream(s->apm, nearFrame);
            if (r != 0)
                DLOGE("process : %d\n", r);
            s_analogLevel = s->ops->stream_analog_level(s->apm);
        }
        if (s->resetRequested) {
            aec_reset_locked(s);
            s->resetRequested = false;
        }
    }
    pcm_scale(nearFrame, std::atomic_ref<float>(g_micGainFactor).load(std::memory_order_relaxed));
    if (pushPool(s->recordPool, nearFrame, sizeof(nearFrame)) < 0) {
        DLOGE("audio_in PushRecordData err.so clean pool\n");
        requestPoolFlush(s->recordPool);
    }
    dump_write(s, APM_DUMP_RECORD, nearFrame, sizeof(nearFrame));
}

void apm_set_unmute_countdown(int seconds)
{
    s_unmuteCountdown.store(seconds);
}

// ---- shared helpers ---------------------------------------------------------

int aec_reset()
{
    VoiceSession *s = acquire_current();
    {
        std::unique_lock<std::mutex> a;
        if (s)
            a = std::unique_lock<std::mutex>(s->apmLock);
        aec_reset_locked(s);
    }
    session_release(s);
    return 1;
}

void pcm_scale(int16_t *samples, float factor)
{
    if (factor == 1.0f)
        return;
    for (int i = 0; i < VOICE_FRAME_SAMPLES; i++) {
        double v = (double)samples[i] * (double)factor;
        if (v < -32767.5)
            samples[i] = -32768;
        else if (v > 32766.5)
            samples[i] = 32767;
        else
            samples[i] = (int16_t)v;
    }
}

void apm_dump_write(int kind, const void *data, int len)
{
    VoiceSession *s = acquire_current();
    if (!s)
        return;
    {
        std::scoped_lock g(s->inLock, s->outLock);
        dump_write(s, kind, data, len);
    }
    session_release(s);
}

void apm_set_mixer(ApmMixerGetFn get, ApmMixerSetFn set)
{
    s_mixerGet.store(get ? get : mixerGetValue);
    s_mixerSet.store(set ? set : mixerSetValue);
}

void apm_set_sco_sender(ApmScoSendFn send)
{
    s_scoSend.store(send ? send : hciSendSco);
}

void apm_set_sleep(ApmSleepFn sleep)
{
    s_sleep.store(sleep ? sleep : real_sleep);
}

int apm_is_started()
{
    return s_apmStarted.load() ? 1 : 0;
}

int apm_unmute_countdown()
{
    return s_unmuteCountdown.load();
}
