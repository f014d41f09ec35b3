// Call audio device threads: playThread feeds the voice path's far-end
// frames to the call playback track, recordThread hands the recorder's
// microphone and echo-reference frames to the voice path.
//
// Every start makes a fresh thread state that the new thread owns a
// reference to, so a thread that outlived its call (stop gave up on it)
// only ever touches its own flags. Each thread also holds its own reference
// to the track or recorder it uses: the media-server check may drop the
// stored one while an old thread still writes to it.
#include "apps/hfp_audio_dev.h"

#include "apps/hfp_app.h"
#include "apps/hfp_inst.h"
#include "apps/hfp_voice.h"
#include "core/command_handlers.h"
#include "core/dovra_log.h"
#include "platform/audio_record.h"
#include "platform/audio_track.h"
#include "platform/hu_root.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

namespace {

// Platform numbering of the call's stream and formats.
constexpr int CALL_STREAM_TYPE = 4;
constexpr uint32_t CALL_SAMPLE_RATE = 8000;
constexpr int CALL_FORMAT_PCM_16 = 1;
constexpr uint32_t CALL_OUT_STEREO = 3;
constexpr uint32_t CALL_IN_STEREO = 12;
constexpr int CALL_SOURCE_MIC = 1;
// 80 frames at 8000 Hz are 10 ms of sound.
constexpr uint32_t CALL_NOTIFICATION_FRAMES = 80;
// A recorder start that returns this is not retried; the recorder is dropped and a new one is
// built.
constexpr int STATUS_INVALID_OPERATION = -38;

constexpr useconds_t CREATE_RETRY_US = 100000;
constexpr useconds_t START_RETRY_US = 10000;
constexpr useconds_t RECORD_RESTART_US = 500000;
constexpr useconds_t DIAL_WAIT_US = 1000000;
constexpr useconds_t STOP_POLL_US = 10000;
constexpr int START_RETRIES = 10;
// The counter is tested before it goes up, so the twelfth failed check gives up, after eleven
// repeated stop() calls.
constexpr int STOP_RETRIES = 11;
// 100 polls of 10 ms bound the wait for one thread to about 1 s, so stopping both sides can hold
// the caller for about 2 s.
constexpr int STOP_WAIT_STEPS = 100;

constexpr const char MEDIA_SERVER_NAME[] = "mediaserver";
// Must match the width in the "%48s" of find_pid_by_name(): the word buffer has this size plus one
// for the terminator.
constexpr size_t PROC_STATUS_LINE = 48;

// One start's flags, shared by starter, stopper and thread without s_devLock, hence the atomics.
// Once cleared, run is not set again on the same object, since the next start makes a new one. The
// retry count is touched by the record thread alone.
struct AudioThreadState {
    std::atomic<bool> run{false};       // set by the starter, cleared by the stopper
    std::atomic<bool> running{false};   // set by the thread, cleared at its end
    int retry = 0;
};

// Guards the stored track and recorder, the current thread states and the
// remembered media-server ids; never held across a device call that blocks.
std::mutex s_devLock;
// Kept after a call ends, so the next playback thread can reuse it; s_record, by contrast, is
// dropped when its thread finishes.
std::shared_ptr<PlatAudioTrack> s_track;
std::shared_ptr<PlatAudioRecord> s_record;
std::shared_ptr<AudioThreadState> s_playState;
std::shared_ptr<AudioThreadState> s_recordState;
// One id per stored object: the capture start runs first and must not hide
// a server restart from the playback start.
int s_trackServerPid = 0;
int s_recordServerPid = 0;
std::atomic<int> s_threadsAlive{0};

// Returns a copy of the reference, so the caller can use the track after the lock is released even
// if s_track is reset meanwhile.
std::shared_ptr<PlatAudioTrack> stored_track()
{
    std::lock_guard<std::mutex> g(s_devLock);
    return s_track;
}

// Carries the shared reference through the void pointer of pthread_create; the new thread takes
// ownership and deletes it.
struct ThreadArg {
    std::shared_ptr<AudioThreadState> state;
};

// Gets a track (the stored one or a new one), starts it muted, then copies frames until run is
// cleared, and finally stops the track unless a newer call is using it.
void play_thread_body(AudioThreadState &st)
{
    static const char *const fn = "playThread";
    st.running.store(true);
    std::shared_ptr<PlatAudioTrack> track = stored_track();
    // Skipped when a stored track exists. Otherwise it tries every 100 ms until a track passes its
    // init check or the call is stopped.
    while (st.run.load() && !track) {
        size_t minFrames = 0;
        if (PlatAudioTrack::getMinFrameCount(&minFrames, CALL_STREAM_TYPE, CALL_SAMPLE_RATE) != 0)
            minFrames = 0;
        PlatAudioTrackConfig cfg;
        cfg.streamType = CALL_STREAM_TYPE;
        cfg.sampleRate = CALL_SAMPLE_RATE;
        cfg.format = CALL_FORMAT_PCM_16;
        cfg.channelMask = CALL_OUT_STEREO;
        cfg.frameCount = minFrames;
        cfg.notificationFrames = CALL_NOTIFICATION_FRAMES;
        std::shared_ptr<PlatAudioTrack> t = PlatAudioTrack::create(cfg);
        if (!t) {
            DLOGE("%s error: AudioTrack return NULL\n", fn);
            usleep(CREATE_RETRY_US);
            continue;
        }
        int rc = t->initCheck();
        if (rc != 0) {
            DLOGE("%s error: audioTrack init error:%d\n", fn, rc);
            t.reset();
            usleep(CREATE_RETRY_US);
            continue;
        }
        DLOGD("%s new audioTrack rate(%d) count(%d) type(%d) frameCount(%d),frameSize(%d)", fn,
              (int)t->sampleRate(), (int)t->channelCount(), t->streamType(), (int)t->frameCount(),
              (int)t->frameSize());
        {
            // Published only after the init check, so hfp_audio_vol() and hfp_audio_write() do not
            // pick up a track that failed to initialise.
            std::lock_guard<std::mutex> g(s_devLock);
            s_track = t;
        }
        track = t;
    }
    // A thread whose call ended before it got here leaves the track alone.
    if (track && st.run.load()) {
        track->start();
        DLOGD("%s audioTrack start", fn);
        // Playback begins at zero volume; hfp_audio_vol() is what raises it later.
        track->setVolume(0.0f, 0.0f);
        apm_set_unmute_countdown(1);
        DLOGD("%s audioTrack g_sco_mute %d s", fn, 1);
    }
    DLOGD("%s start", fn);
    int16_t mono[VOICE_FRAME_SAMPLES];
    int16_t stereo[2 * VOICE_FRAME_SAMPLES];
    // The track can't be null in here: the creation loop ends without one only when run is false,
    // and run does not come back.
    while (st.run.load()) {
        audio_out(mono, VOICE_FRAME_BYTES);
        // Both output channels get the same mono sample: mono[3] goes to stereo[6] and stereo[7].
        for (int i = 0; i < VOICE_FRAME_SAMPLES; i++) {
            stereo[2 * i] = mono[i];
            stereo[2 * i + 1] = mono[i];
        }
        track->write(stereo, sizeof stereo, true);
    }
    bool superseded;
    {
        // Superseded needs both a newer state and the same stored track. If the newer call has
        // another track, for example after a media-server restart, this thread still stops its
        // own.
        std::lock_guard<std::mutex> g(s_devLock);
        superseded = s_playState.get() != &st && s_track == track;
    }
    // A thread that outlived its call does not stop the track under the next call.
    if (track && !superseded) {
        track->stop();
        int tries = 0;
        while (!track->stopped()) {
            if (tries++ >= STOP_RETRIES) {
                DLOGE("%s error: audioTrack->stopped error return\n", fn);
                return;
            }
            DLOGD("%s start(%d)", fn, 243);
            track->stop();
        }
    }
    st.running.store(false);
    DLOGD("%s stoped", fn);
}

// Builds and starts a recorder, rebuilding it until one starts, then splits its stereo frames for
// audio_in() until run is cleared. Stopping is polled, and the stored reference is released at the
// end.
void record_thread_body(AudioThreadState &st)
{
    static const char *const fn = "recordThread";
    st.running.store(true);
    int talking = getHfpTalking_state();
    // On an outgoing call still being dialled, capture starts 1 s later. The sleep does not watch
    // run; a stop during it takes effect at the loop test below, before a recorder is made.
    if (talking == HF_CALLSTATUS_CALLING) {
        DLOGD("%s ################################OUT CALLING wait 1s to starting........", fn);
        usleep(DIAL_WAIT_US);
    } else {
        DLOGD("%s ################################cur talking(%d) .......", fn, talking);
    }
    // A recorder belongs to one call: one that an older thread still reads
    // from is never taken over.
    std::shared_ptr<PlatAudioRecord> rec;
    while (st.run.load()) {
        DLOGD("%s ################################audioRecord Start", fn);
        if (!rec) {
            size_t minFrames = 0;
            if (PlatAudioRecord::getMinFrameCount(&minFrames, CALL_SAMPLE_RATE, CALL_FORMAT_PCM_16, CALL_IN_STEREO) !=
                0)
                minFrames = 0;
            PlatAudioRecordConfig cfg;
            cfg.inputSource = CALL_SOURCE_MIC;
            cfg.sampleRate = CALL_SAMPLE_RATE;
            cfg.format = CALL_FORMAT_PCM_16;
            cfg.channelMask = CALL_IN_STEREO;
            cfg.frameCount = minFrames;
            rec = PlatAudioRecord::create(cfg);
            // Gives each new recorder its full ten start retries.
            st.retry = 0;
            if (!rec) {
                DLOGE("%s error: audioRecord == NULL", fn);
                usleep(CREATE_RETRY_US);
                continue;
            }
            DLOGD("%s audioRecord rate(%d) count(%d) source(%d) frameCount(%d),frameSize(%d)", fn,
                  (int)rec->sampleRate(), (int)rec->channelCount(), rec->inputSource(), (int)rec->frameCount(),
                  (int)rec->frameSize());
            int rc = rec->initCheck();
            if (rc != 0) {
                DLOGE("%s error: audioRecord.initCheck error:%d\n", fn, rc);
                rec.reset();
                usleep(CREATE_RETRY_US);
                continue;
            }
            // The guard ends with this block, so the lock is free again before start() is called
            // on the device.
            std::lock_guard<std::mutex> g(s_devLock);
            s_record = rec;
        }
        int rc = rec->start();
        if (rc == 0) {
            DLOGD("%s ################################audioRecord End", fn);
            break;
        }
        // One start plus up to ten retries 10 ms apart, so about 100 ms before this recorder is
        // given up and replaced after a further 500 ms.
        while (rc != 0 && rc != STATUS_INVALID_OPERATION && st.retry < START_RETRIES) {
            usleep(START_RETRY_US);
            st.retry++;
            rc = rec->start();
        }
        if (rc == 0) {
            DLOGD("%s ################################audioRecord End", fn);
            break;
        }
        DLOGE("%s error: audioRecord->start() err(%d)", fn, rc);
        {
            std::lock_guard<std::mutex> g(s_devLock);
            // Clears the stored reference only if it is still this thread's recorder; a newer
            // thread may have stored its own.
            if (s_record == rec)
                s_record.reset();
        }
        rec.reset();
        usleep(RECORD_RESTART_US);
    }
    DLOGD("%s start", fn);
    int16_t stereo[IN_SIMPLE_FRAMES_STEREOSIZE / 2];
    int16_t mic[VOICE_FRAME_SAMPLES];
    int16_t ref[VOICE_FRAME_SAMPLES];
    while (st.run.load()) {
        ssize_t n = rec->read(stereo, IN_SIMPLE_FRAMES_STEREOSIZE, true);
        // A short or failed read is dropped whole, so audio_in() receives complete frames only.
        if (n != IN_SIMPLE_FRAMES_STEREOSIZE) {
            DLOGE("%s recordlen(%d) != IN_SIMPLE_FRAMES_STEREOSIZE(%d)", fn, (int)n, IN_SIMPLE_FRAMES_STEREOSIZE);
            continue;
        }
        // The left channel is the microphone and the right one the echo reference: stereo[6]
        // becomes mic[3] and stereo[7] becomes ref[3].
        for (int i = 0; i < VOICE_FRAME_SAMPLES; i++) {
            mic[i] = stereo[2 * i];
            ref[i] = stereo[2 * i + 1];
        }
        audio_in(mic, ref, VOICE_FRAME_BYTES);
    }
    if (rec) {
        rec->stop();
        int tries = 0;
        for (;;) {
            // Sleeping before each check gives the device 10 ms to settle; with twelve checks the
            // wait is bounded at about 120 ms.
            usleep(STOP_POLL_US);
            if (rec->stopped())
                break;
            if (tries++ >= STOP_RETRIES) {
                DLOGE("%s error: audioRecord->stopped error return\n", fn);
                return;
            }
            DLOGD("%s start (%d) stop(%d)", fn, 445, tries);
            rec->stop();
        }
        std::lock_guard<std::mutex> g(s_devLock);
        if (s_record == rec)
            s_record.reset();
    }
    st.running.store(false);
    DLOGD("%s stoped", fn);
}

void *play_thread(void *p)
{
    std::unique_ptr<ThreadArg> arg(static_cast<ThreadArg *>(p));
    play_thread_body(*arg->state);
    // Drops the state reference before the count goes down, so a thread no longer counted has also
    // let go of its state and its track.
    arg.reset();
    s_threadsAlive.fetch_sub(1);
    return nullptr;
}

void *record_thread(void *p)
{
    std::unique_ptr<ThreadArg> arg(static_cast<ThreadArg *>(p));
    record_thread_body(*arg->state);
    arg.reset();
    s_threadsAlive.fetch_sub(1);
    return nullptr;
}

// Never joined: a thread that does not come back from its device must not
// hold up the scheduler thread.
int start_detached(void *(*body)(void *), const std::shared_ptr<AudioThreadState> &st, const char *who)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    ThreadArg *arg = new ThreadArg{st};
    // Counted before creation, because the thread may run to its end and count itself out before
    // pthread_create returns.
    s_threadsAlive.fetch_add(1);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, body, arg);
    pthread_attr_destroy(&attr);
    // No thread exists to take the argument, so it is freed here. Clearing run keeps the next
    // start from being refused as already started.
    if (rc != 0) {
        s_threadsAlive.fetch_sub(1);
        delete arg;
        st->run.store(false);
        DLOGE("%s error: pthread_create(%d)", who, rc);
        return -1;
    }
    return 0;
}

// Stops one side: bounded wait for its thread, which is never joined.
void stop_side(const std::shared_ptr<AudioThreadState> &st, const char *joinLog)
{
    // Thread loops test run between device calls, so a thread blocked in one notices only when
    // that call returns. If the thread has not yet set running, there is no wait, and it finds run
    // already false when it gets going.
    st->run.store(false);
    int steps = 0;
    while (st->running.load() && steps < STOP_WAIT_STEPS) {
        usleep(STOP_POLL_US);
        steps++;
    }
    // The wait ran out. The thread keeps its own state alive, and a later start gets a fresh one,
    // so clearing the flag here does not disturb the next call.
    if (st->running.load()) {
        DLOGD("%s %s", "hfp_audio_stop", joinLog);
        st->running.store(false);
    }
}

} // namespace

// Returns the id of the first process in /proc whose status name equals the given one, or 0 for a
// null name, an unreadable directory or no match.
int find_pid_by_name(const char *name)
{
    if (!name)
        return 0;
    DIR *d = opendir(hu_path("/proc").c_str());
    if (!d)
        return 0;
    int found = 0;
    while (struct dirent *e = readdir(d)) {
        const char *n = e->d_name;
        bool numeric = *n != 0;
        for (const char *c = n; *c; c++)
            if (!isdigit((unsigned char)*c))
                numeric = false;
        // Process directories are purely numeric; ten digits are enough for any positive int, and
        // the length limit keeps the path well inside its buffer.
        if (!numeric || strlen(n) > 10)
            continue;
        char fixed[64];
        snprintf(fixed, sizeof fixed, "/proc/%s/status", n);
        FILE *f = fopen(hu_path(fixed).c_str(), "r");
        // A process may exit between the directory read and this open; it is simply passed over.
        if (!f)
            continue;
        char line[PROC_STATUS_LINE + 1] = "";
        char word[PROC_STATUS_LINE + 1] = "";
        bool got = fgets(line, sizeof line, f) != nullptr;
        fclose(f);
        // The first line reads like "Name:", a tab, then "mediaserver": the label is skipped and
        // the next word compared. Linux cuts this name to 15 characters, so a longer one would not
        // match.
        if (got && sscanf(line, "%*s %48s", word) == 1 && strcmp(word, name) == 0) {
            found = atoi(n);
            break;
        }
    }
    closedir(d);
    return found;
}

// Returns 0 when the thread was launched or capture is already on, and -1 when no thread could be
// created. Success does not mean the device is open, since the thread does that later.
int hfp_audio_record()
{
    int pid = find_pid_by_name(MEDIA_SERVER_NAME);
    std::shared_ptr<AudioThreadState> st;
    {
        std::lock_guard<std::mutex> g(s_devLock);
        if (s_recordState && s_recordState->run.load()) {
            DLOGE("%s error: Already start", __func__);
            return 0;
        }
        if (pid != s_recordServerPid) {
            s_record.reset();
            s_recordServerPid = pid;
            DLOGD("%s new mediaserver:%d", __func__, pid);
        }
        // run is set before the thread exists, so a second start is refused at once and an early
        // stop is not overwritten by the thread.
        st = std::make_shared<AudioThreadState>();
        st->run.store(true);
        s_recordState = st;
    }
    return start_detached(record_thread, st, __func__);
}

int hfp_audio_track()
{
    int pid = find_pid_by_name(MEDIA_SERVER_NAME);
    std::shared_ptr<AudioThreadState> st;
    {
        std::lock_guard<std::mutex> g(s_devLock);
        if (s_playState && s_playState->run.load()) {
            DLOGE("%s error: Already start", __func__);
            return 0;
        }
        // A stored track outlives calls, so it must go when its server has changed: if the id
        // moves from 812 to 1377, the track is dropped and the new thread creates another.
        if (pid != s_trackServerPid) {
            s_track.reset();
            s_trackServerPid = pid;
            DLOGD("%s new mediaserver:%d", __func__, pid);
        }
        st = std::make_shared<AudioThreadState>();
        st->run.store(true);
        s_playState = st;
    }
    return start_detached(play_thread, st, __func__);
}

// Mutes and stops playback first, then capture. A side whose run flag is already clear is skipped,
// so a repeated call does nothing more.
void hfp_audio_stop()
{
    DLOGD("%s start", __func__);
    std::shared_ptr<AudioThreadState> play, record;
    std::shared_ptr<PlatAudioTrack> track;
    {
        // Only copies are taken under the lock. The threads need s_devLock on their way out, so
        // waiting while holding it would block the very exit being waited for.
        std::lock_guard<std::mutex> g(s_devLock);
        play = s_playState;
        record = s_recordState;
        track = s_track;
    }
    if (play && play->run.load()) {
        if (track)
            track->setVolume(0.0f, 0.0f);
        stop_side(play, "pthread_join playthread");
    }
    if (record && record->run.load())
        stop_side(record, "pthread_join recordthread");
    DLOGD("%s end", __func__);
}

// Takes effect only with a stored track and call audio on; otherwise the value is logged as an
// error and not remembered.
void hfp_audio_vol(float volume)
{
    std::shared_ptr<PlatAudioTrack> track = stored_track();
    int audio = getHfpAudio_state();
    if (track && audio == HFP_AUDIO_ON) {
        track->setVolume(volume, volume);
        DLOGD("%s : %f", __func__, (double)volume);
    } else {
        DLOGE("%s error:  NULL == audioTrack ||  HfpAudio(%d)", __func__, audio);
    }
}

int hfp_audio_write(const void *data, int len)
{
    std::shared_ptr<PlatAudioTrack> track = stored_track();
    // The length test also protects the cast below, where a negative value would turn into a huge
    // size.
    if (!track || !data || len <= 0)
        return 0;
    return (int)track->write(data, (size_t)len, true);
}

// Capture goes first, and playback is attempted only if capture reported 0; the first nonzero
// result is returned.
int kelvor4093_android12_apm_start(void *user)
{
    int rc = hfp_audio_record();
    if (rc == 0)
        rc = hfp_audio_track();
    return rc;
}

int kelvor4093_android12_apm_stop(void *user)
{
    hfp_audio_stop();
    return 0;
}

int apm_hk_write(void *user, const void *data, int len) { return hfp_audio_write(data, len); }

int apm_hk_get_delay(void *user) { return g_dovra_aecdelay; }

// Includes threads that hfp_audio_stop() stopped waiting for, so it can be above zero after a
// stop.
int hfp_audio_threads_alive() { return s_threadsAlive.load(); }
