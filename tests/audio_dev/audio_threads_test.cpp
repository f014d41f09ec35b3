// The call audio device threads against the platform's track and recorder
// stand-ins, with the voice path faked: start and stop, retries, a restarted
// media server, devices that never stop or hang in a read or a write.
#include "apps/hfp_app.h"
#include "apps/hfp_audio_dev.h"
#include "audio_test_util.h"
#include "log_capture.h"
#include "platform/sys_props.h"
#include "test_root.h"
#include "voice_fake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

using audiotest::wait_until;

namespace {

int g_nextPid = 1000;

class AudioThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        voicefake::reset();
        // Every case starts with a new media server, so with a new track.
        stage_mediaserver(g_nextPid++);
    }
    void TearDown() override
    {
        hfp_audio_stop();
        EXPECT_TRUE(wait_until([] { return hfp_audio_threads_alive() == 0; }));
    }

    void stage_mediaserver(int pid)
    {
        std::filesystem::remove_all(root.at("/proc"));
        audiotest::write_file(root.at("/proc/1/status"), "Name:\tinit\n");
        audiotest::write_file(root.at("/proc/" + std::to_string(pid) + "/status"), "Name:\tmediaserver\nState:\tS\n");
    }
    void set(const char *key, const std::string &value) { ASSERT_EQ(plat_property_set(key, value.c_str()), 0); }

    // One call whose audio is flowing both ways.
    void start_call()
    {
        int in = voicefake::seen.framesIn, out = voicefake::seen.framesOut;
        ASSERT_EQ(kelvor4093_android12_apm_start(nullptr), 0);
        ASSERT_TRUE(wait_until([&] { return voicefake::seen.framesIn > in + 5 && voicefake::seen.framesOut > out + 5; }));
    }
    void end_call()
    {
        EXPECT_EQ(kelvor4093_android12_apm_stop(nullptr), 0);
        ASSERT_TRUE(wait_until([] { return hfp_audio_threads_alive() == 0; }));
    }
    std::string track_wav(int n)
    {
        char name[32];
        snprintf(name, sizeof name, "/stub/audio/track-%03d.wav", n);
        return root.at(name);
    }
    static bool is_far(int16_t s) { return s >= 1000 && s <= 10600 && (s - 1000) % 100 == 0; }

    TestRoot root;
    LogCapture logs;
};

TEST_F(AudioThreads, CallPlaysTheFarEndSilentUntilUnmutedAndCapturesWhatWasPlayed)
{
    start_call();
    EXPECT_EQ(voicefake::seen.unmuteCountdown, 1);
    hfp_audio_vol(1.0f);
    EXPECT_TRUE(LogCapture::has("hfp_audio_vol : 1.000000"));
    int in = voicefake::seen.framesIn;
    ASSERT_TRUE(wait_until([&] { return voicefake::seen.framesIn > in + 40; }));
    end_call();
    EXPECT_TRUE(LogCapture::has("playThread stoped"));
    EXPECT_TRUE(LogCapture::has("recordThread stoped"));
    EXPECT_FALSE(LogCapture::has("pthread_join"));

    audiotest::Wav wav;
    ASSERT_TRUE(audiotest::read_wav(track_wav(1), &wav));
    ASSERT_EQ(wav.channels, 2);
    ASSERT_EQ(wav.rate, 8000u);
    ASSERT_GT(wav.frames(), 5u * 80u);
    // Played at volume 0 until the unmute: the first frames written are silent.
    for (size_t f = 0; f < 5 * 80; f++)
        ASSERT_EQ(wav.samples[2 * f], 0) << f;
    size_t far = 0;
    for (size_t f = 0; f < wav.frames(); f++) {
        ASSERT_EQ(wav.samples[2 * f], wav.samples[2 * f + 1]) << f;
        ASSERT_TRUE(wav.samples[2 * f] == 0 || is_far(wav.samples[2 * f])) << f;
        far += wav.samples[2 * f] != 0;
    }
    EXPECT_GT(far, 30u * 80u);
    // The recorder's reference channel is what the track played.
    std::lock_guard<std::mutex> g(voicefake::seen.lock);
    size_t refFar = 0;
    for (int16_t s : voicefake::seen.refs) {
        ASSERT_TRUE(s == 0 || is_far(s)) << s;
        refFar += s != 0;
    }
    EXPECT_GT(refFar, 20u * 80u);

    voicefake::audioState = HFP_AUDIO_OFF;
    hfp_audio_vol(1.0f);
    EXPECT_TRUE(LogCapture::has("hfp_audio_vol error:  NULL == audioTrack ||  HfpAudio(2)"));
}

TEST_F(AudioThreads, SecondStartWhileRunningStartsNothing)
{
    start_call();
    EXPECT_EQ(kelvor4093_android12_apm_start(nullptr), 0);
    EXPECT_TRUE(LogCapture::has("hfp_audio_record error: Already start"));
    EXPECT_TRUE(LogCapture::has("hfp_audio_track error: Already start"));
    EXPECT_EQ(hfp_audio_threads_alive(), 2);
}

TEST_F(AudioThreads, TrackIsKeptAcrossCallsUntilTheMediaServerRestarts)
{
    start_call();
    end_call();
    start_call();
    end_call();
    EXPECT_EQ(LogCapture::count("playThread new audioTrack"), 1);
    EXPECT_EQ(LogCapture::count("recordThread audioRecord rate("), 2);

    stage_mediaserver(g_nextPid);
    start_call();
    end_call();
    EXPECT_TRUE(LogCapture::has("hfp_audio_track new mediaserver:" + std::to_string(g_nextPid)));
    EXPECT_EQ(LogCapture::count("playThread new audioTrack"), 2);
    g_nextPid++;
    // One WAV per start of a track.
    for (int n = 1; n <= 3; n++) {
        audiotest::Wav wav;
        EXPECT_TRUE(audiotest::read_wav(track_wav(n), &wav)) << n;
    }
}

TEST_F(AudioThreads, RecorderStartFailuresDropTheRecorderAtOnceOnMinus38ElseAfterTenRetries)
{
    struct Case {
        int status;
        int failures;
        int recorders;   // created until capture runs
    };
    const Case cases[] = {
        {-38, 2, 3},   // each -38 drops the recorder at once
        {-5, 3, 1},    // retried every 10 ms: the fourth start succeeds
        {-5, 11, 2},   // ten retries fail: a new recorder after 500 ms
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status * 100 + c.failures);
        set("plat.audio.record_start_status", std::to_string(c.status));
        set("plat.audio.record_start_fail", std::to_string(c.failures));
        LogCapture::clear();
        start_call();
        EXPECT_EQ(LogCapture::count("recordThread audioRecord rate("), c.recorders);
        EXPECT_EQ(LogCapture::count("recordThread error: audioRecord->start() err(" + std::to_string(c.status) + ")"),
                  c.recorders - 1);
        end_call();
    }
}

TEST_F(AudioThreads, CreationAndInitFailuresAreRetried)
{
    set("plat.audio.track_create_fail", "2");
    set("plat.audio.track_init_fail", "1");
    set("plat.audio.record_create_fail", "1");
    set("plat.audio.record_init_fail", "2");
    start_call();
    EXPECT_EQ(LogCapture::count("playThread error: AudioTrack return NULL"), 2);
    EXPECT_EQ(LogCapture::count("playThread error: audioTrack init error:-19"), 1);
    EXPECT_EQ(LogCapture::count("recordThread error: audioRecord == NULL"), 1);
    EXPECT_EQ(LogCapture::count("recordThread error: audioRecord.initCheck error:-19"), 2);
    EXPECT_EQ(LogCapture::count("playThread new audioTrack"), 1);
}

TEST_F(AudioThreads, ShortReadsAreLoggedAndSkipped)
{
    set("plat.audio.record_short_reads", "3");
    start_call();
    EXPECT_EQ(LogCapture::count("recordThread recordlen(160) != IN_SIMPLE_FRAMES_STEREOSIZE(320)"), 3);
}

TEST_F(AudioThreads, DevicesThatNeverStopAreGivenUpAfterASecondEach)
{
    set("plat.audio.track_never_stops", "1");
    set("plat.audio.record_never_stops", "1");
    start_call();
    auto t0 = std::chrono::steady_clock::now();
    hfp_audio_stop();
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Both bounded waits ran out (each 100 steps of at least 10 ms).
    EXPECT_GE(waited, 2.0);
    EXPECT_TRUE(LogCapture::has("hfp_audio_stop pthread_join playthread"));
    EXPECT_TRUE(LogCapture::has("hfp_audio_stop pthread_join recordthread"));
    EXPECT_TRUE(LogCapture::has("playThread error: audioTrack->stopped error return"));
    EXPECT_TRUE(LogCapture::has("recordThread error: audioRecord->stopped error return"));
    EXPECT_EQ(LogCapture::count("playThread start(243)"), 11);
    EXPECT_EQ(LogCapture::count("recordThread start (445)"), 11);
    EXPECT_FALSE(LogCapture::has("stoped"));
    ASSERT_TRUE(wait_until([] { return hfp_audio_threads_alive() == 0; }));
    // The next call starts afresh.
    start_call();
}

// Index of the first log line holding `part` at or after `from`, or -1.
int line_of(const std::string &part, int from = 0)
{
    std::vector<std::string> all = LogCapture::all();
    for (size_t i = (size_t)from; i < all.size(); i++)
        if (all[i].find(part) != std::string::npos)
            return (int)i;
    return -1;
}

// A capture thread that hangs in a read past the stop's wait ends later on
// its own, and touches nothing of the call started meanwhile.
TEST_F(AudioThreads, CaptureThreadLeftBehindLeavesTheNextCallAlone)
{
    set("plat.audio.record_stall", "1");
    ASSERT_EQ(kelvor4093_android12_apm_start(nullptr), 0);
    ASSERT_TRUE(wait_until([] { return LogCapture::has("recordThread start"); }));
    hfp_audio_stop();
    EXPECT_EQ(LogCapture::count("hfp_audio_stop pthread_join recordthread"), 1);
    start_call();
    ASSERT_TRUE(wait_until([] { return LogCapture::count("recordThread stoped") == 1; }));
    int in = voicefake::seen.framesIn;
    ASSERT_TRUE(wait_until([&] { return voicefake::seen.framesIn > in + 5; }));
    int mark = (int)LogCapture::all().size();
    hfp_audio_stop();
    // The stop waited for the new capture thread itself.
    int stoped = line_of("recordThread stoped", mark);
    int end = line_of("hfp_audio_stop end", mark);
    ASSERT_GE(stoped, 0);
    EXPECT_LT(stoped, end);
    EXPECT_EQ(LogCapture::count("hfp_audio_stop pthread_join recordthread"), 1);
}

// A playback thread that hangs in a write keeps its own track alive while a
// restarted media server gives the next call a new one.
TEST_F(AudioThreads, PlaybackThreadLeftBehindKeepsItsOwnTrack)
{
    set("plat.audio.track_stall", "1");
    ASSERT_EQ(kelvor4093_android12_apm_start(nullptr), 0);
    ASSERT_TRUE(wait_until([] { return LogCapture::has("playThread start"); }));
    hfp_audio_stop();
    EXPECT_EQ(LogCapture::count("hfp_audio_stop pthread_join playthread"), 1);
    stage_mediaserver(g_nextPid++);
    start_call();
    EXPECT_EQ(LogCapture::count("playThread new audioTrack"), 2);
    ASSERT_TRUE(wait_until([] { return LogCapture::count("playThread stoped") == 1; }));
    int out = voicefake::seen.framesOut;
    ASSERT_TRUE(wait_until([&] { return voicefake::seen.framesOut > out + 5; }));
    int mark = (int)LogCapture::all().size();
    hfp_audio_stop();
    int stoped = line_of("playThread stoped", mark);
    ASSERT_GE(stoped, 0);
    EXPECT_LT(stoped, line_of("hfp_audio_stop end", mark));
    EXPECT_EQ(LogCapture::count("hfp_audio_stop pthread_join playthread"), 1);
}

// The same, with the track kept for the next call: the late thread does not
// stop it under that call.
TEST_F(AudioThreads, PlaybackThreadLeftBehindLeavesTheNextCallsTrackPlaying)
{
    set("plat.audio.track_stall", "1");
    ASSERT_EQ(kelvor4093_android12_apm_start(nullptr), 0);
    ASSERT_TRUE(wait_until([] { return LogCapture::has("playThread start"); }));
    hfp_audio_stop();
    EXPECT_EQ(LogCapture::count("hfp_audio_stop pthread_join playthread"), 1);
    start_call();
    ASSERT_TRUE(wait_until([] { return LogCapture::count("playThread stoped") == 1; }));
    // The track is playing: its WAV's two length fields are written one after
    // the other, so a read may fall between them and is tried again.
    audiotest::Wav before, after;
    ASSERT_TRUE(wait_until([&] { return audiotest::read_wav(track_wav(1), &before); }));   // still the first start
    int out = voicefake::seen.framesOut;
    ASSERT_TRUE(wait_until([&] { return voicefake::seen.framesOut > out + 20; }));
    ASSERT_TRUE(wait_until([&] { return audiotest::read_wav(track_wav(1), &after); }));
    EXPECT_GT(after.frames(), before.frames() + 10 * 80);
    EXPECT_EQ(LogCapture::count("playThread new audioTrack"), 1);
}

TEST(FindPidByName, FirstNumericEntryWhoseStatusNamesIt)
{
    TestRoot root;
    struct Entry {
        const char *dir;
        std::string status;
    };
    const Entry entries[] = {
        {"1", "Name:\tinit\n"},
        {"self", "Name:\tmediaserver\n"},                        // not a pid
        {"42", "Name:\tmediaserver2\n"},                         // another name
        {"43", "Name:\t" + std::string(60, 'x') + "mediaserver\n"}, // past the first 48 characters
        {"77", "Name:\tmediaserver\nPid:\t77\n"},
    };
    EXPECT_EQ(find_pid_by_name("mediaserver"), 0);
    for (const Entry &e : entries)
        audiotest::write_file(root.at(std::string("/proc/") + e.dir + "/status"), e.status);
    EXPECT_EQ(find_pid_by_name("mediaserver"), 77);
    EXPECT_EQ(find_pid_by_name("init"), 1);
    EXPECT_EQ(find_pid_by_name("surfaceflinger"), 0);
}

} // namespace
