// Binder pool, sound-card mixer controls, music volume and the ring tone.
#include "apps/audio_app.h"

#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "platform/binder_pool.h"
#include "platform/hu_root.h"
#include "platform/media_player.h"
#include "platform/tinymix.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace {

constexpr unsigned MIXER_CARD = 0;

// The mixer handle is shared by the call path (scheduler thread) and the
// volume command (a command-reader thread): an open or a close never
// overlaps another call.
std::mutex s_mixerLock;
struct mixer *s_mixer = nullptr;

constexpr char RING_FILE[] = "/system/etc/hux/ring.mp3";
constexpr int RING_STREAM_TYPE = 0;                       // the voice-call stream
constexpr int64_t RING_DATA_LENGTH = (1LL << 59) - 1;    // read as the whole file
constexpr uint32_t RING_STEP_US = 20000;
constexpr float RING_STEP = 0.01f;
// A hundred steps of 0.01 do not add up to exactly 1.0 in float.
constexpr float RING_FULL_SLACK = 0.005f;

// Ring state: the answer command stops the ring from a command thread while
// the ramp runs on the scheduler thread.
std::mutex s_ringLock;
int s_ringFd = -1;
std::shared_ptr<PlatMediaPlayer> s_player;
float s_ringVol = 0.0f;
TimerId s_ringTimer = TIMER_ID_NONE;
// Every start and stop begins a new ramp chain; a step of an older chain
// that was already running when it was cancelled ends there.
uint16_t s_ringChain = 0;

std::atomic<float> s_musicVolume{1.0f};

// Mixer helpers: the caller holds s_mixerLock.
struct mixer_ctl *mixer_ctl_locked(const char *fn, int id)
{
    if (!s_mixer) {
        s_mixer = mixer_open(MIXER_CARD);
        if (!s_mixer) {
            int e = errno;
            DLOGE("%s error: Exception : mixer_open(card)", fn);
            DLOGE("[%s] %s err(%s)", fn, "Open mixer", strerror(e));
            return nullptr;
        }
    }
    struct mixer_ctl *ctl = id < 0 ? nullptr : mixer_get_ctl(s_mixer, (unsigned)id);
    if (!ctl) {
        int e = errno;
        DLOGE("%s error: Exception : mixer_get_ctl(mic_mixer,id)", fn);
        DLOGE("[%s] %s err(%s)", fn, "Get mixer controls", strerror(e));
        mixer_close(s_mixer);
        s_mixer = nullptr;
    }
    return ctl;
}

void cancel_ramp_locked()
{
    if (s_ringTimer != TIMER_ID_NONE)
        sched_cancel_timer(s_ringTimer, nullptr, nullptr);
    s_ringTimer = TIMER_ID_NONE;
    s_ringChain++;
}

void ramp_step_locked()
{
    s_ringTimer = TIMER_ID_NONE;
    if (!s_player)
        return;
    s_ringVol += RING_STEP;
    if (s_ringVol >= 1.0f - RING_FULL_SLACK) {
        s_ringVol = 1.0f;
        s_player->setVolume(s_ringVol, s_ringVol);
        DLOGD("%s ring_vol set 1.0", "set_vol_process");
        return;
    }
    s_player->setVolume(s_ringVol, s_ringVol);
    s_ringTimer = sched_add_timer(RING_STEP_US, set_vol_process, s_ringChain, nullptr);
}

} // namespace

void start_binder_thread_pool()
{
    plat_start_binder_thread_pool();
}

int mixerSetValue(void *mixer, int id, int value)
{
    std::lock_guard<std::mutex> g(s_mixerLock);
    struct mixer_ctl *ctl = mixer_ctl_locked(__func__, id);
    if (!ctl)
        return -1;
    unsigned n = mixer_ctl_get_num_values(ctl);
    for (unsigned i = 0; i < n; i++) {
        if (mixer_ctl_set_value(ctl, i, value) != 0) {
            int e = errno;
            DLOGE("%s error: Exception : mixer_ctl_set_value(ctl,i,value)", __func__);
            DLOGE("[%s] %s err(%s)", __func__, "Mixer controler set value", strerror(e));
            mixer_close(s_mixer);
            s_mixer = nullptr;
            return -1;
        }
    }
    return 0;
}

int mixerGetValue(void *mixer, int id)
{
    std::lock_guard<std::mutex> g(s_mixerLock);
    struct mixer_ctl *ctl = mixer_ctl_locked(__func__, id);
    if (!ctl)
        return -1;
    return mixer_ctl_get_value(ctl, 0);
}

void a2dp_player_setvol(float volume)
{
    s_musicVolume.store(volume);
    DLOGD("%s audioTrack == NULL volume to %f", __func__, (double)volume);
}

void ring_start()
{
    std::lock_guard<std::mutex> g(s_ringLock);
    cancel_ramp_locked();
    if (s_ringFd < 0) {
        s_ringFd = open(hu_path(RING_FILE).c_str(), O_RDONLY | O_CLOEXEC);
        if (s_ringFd < 0) {
            DLOGE("%s error: not find %s, so return", __func__, RING_FILE);
            return;
        }
    }
    if (!s_player) {
        s_player = PlatMediaPlayer::create(PlatAttribution{});
        if (!s_player) {
            DLOGE("%s error: new MediaPlayer err, so return", __func__);
            return;
        }
    }
    s_player->reset();
    s_player->setAudioStreamType(RING_STREAM_TYPE);
    s_player->setVolume(0.0f, 0.0f);
    s_player->setDataSource(s_ringFd, 0, RING_DATA_LENGTH);
    s_player->setLooping(true);
    s_player->prepare();
    s_player->start();
    s_ringVol = 0.0f;
    ramp_step_locked();
    DLOGD("%s fd [%d] ringpath [%s] type[%d]", __func__, s_ringFd, RING_FILE, RING_STREAM_TYPE);
}

void set_vol_process(uint16_t arg, void *ptr)
{
    std::lock_guard<std::mutex> g(s_ringLock);
    if (arg != s_ringChain)
        return;
    ramp_step_locked();
}

void ring_stop()
{
    std::lock_guard<std::mutex> g(s_ringLock);
    cancel_ramp_locked();
    s_ringVol = 0.0f;
    if (s_player) {
        s_player->setVolume(0.0f, 0.0f);
        s_player->stop();
    }
    DLOGD("%s", __func__);
}
