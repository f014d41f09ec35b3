// The platform's audio stand-ins on their own: the argument checks, what the
// track writes and the recorder delivers, the player's descriptor check.
#include "audio_test_util.h"
#include "platform/audio_record.h"
#include "platform/audio_track.h"
#include "platform/media_player.h"
#include "platform/sys_props.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// Exercises the track, recorder and media player directly, without the application's audio
// threads. Two helpers build argument sets that pass the init check, and the cases either spoil
// one field at a time or use them to stream. Tracks leave WAV files and the player leaves an event
// file under the test root, which the cases read back. The streaming case also needs track and
// recorder running together, as the recorder delivers what the track plays.
PlatAudioTrackConfig call_track()
{
    PlatAudioTrackConfig c;
    c.streamType = 4;
    c.sampleRate = 8000;
    c.format = 1;
    c.channelMask = 3;
    c.notificationFrames = 80;
    return c;
}

// The recorder's accepted arguments. Its channel mask is 12 where the track's is 3, and swapping
// in the track's value is one of the refused cases.
PlatAudioRecordConfig call_record()
{
    PlatAudioRecordConfig c;
    c.inputSource = 1;
    c.sampleRate = 8000;
    c.format = 1;
    c.channelMask = 12;
    return c;
}

TEST(PlatAudio, OnlyTheCallArgumentsPassInitCheck)
{
    TestRoot root;
    size_t frames = 0;
    EXPECT_EQ(PlatAudioTrack::getMinFrameCount(&frames, 4, 8000), 0);
    EXPECT_EQ(frames, 320u);
    EXPECT_NE(PlatAudioTrack::getMinFrameCount(&frames, 3, 8000), 0);
    EXPECT_NE(PlatAudioRecord::getMinFrameCount(&frames, 16000, 1, 12), 0);
    // Lambdas without captures convert to plain function pointers. Each spoils a single field, so
    // a refusal can be put down to that field alone.
    void (*const trackCases[])(PlatAudioTrackConfig &) = {
        [](PlatAudioTrackConfig &c) { c.streamType = 0; },  [](PlatAudioTrackConfig &c) { c.sampleRate = 16000; },
        [](PlatAudioTrackConfig &c) { c.format = 2; },      [](PlatAudioTrackConfig &c) { c.channelMask = 1; },
        [](PlatAudioTrackConfig &c) { c.frameCount = 100; },
    };
    // The unchanged arguments must pass first, or the refusals below would prove nothing.
    EXPECT_EQ(PlatAudioTrack::create(call_track())->initCheck(), 0);
    for (auto change : trackCases) {
        // A fresh copy per case keeps one change from leaking into the next.
        PlatAudioTrackConfig c = call_track();
        change(c);
        EXPECT_NE(PlatAudioTrack::create(c)->initCheck(), 0);
    }
    void (*const recordCases[])(PlatAudioRecordConfig &) = {
        [](PlatAudioRecordConfig &c) { c.inputSource = 0; }, [](PlatAudioRecordConfig &c) { c.sampleRate = 16000; },
        [](PlatAudioRecordConfig &c) { c.format = 2; },      [](PlatAudioRecordConfig &c) { c.channelMask = 3; },
    };
    EXPECT_EQ(PlatAudioRecord::create(call_record())->initCheck(), 0);
    for (auto change : recordCases) {
        PlatAudioRecordConfig c = call_record();
        change(c);
        EXPECT_NE(PlatAudioRecord::create(c)->initCheck(), 0);
    }
}

TEST(PlatAudio, TrackWritesWhatItPlaysToOneWavPerStart)
{
    TestRoot root;
    auto t = PlatAudioTrack::create(call_track());
    ASSERT_EQ(t->write("abcd", 4), -38);   // not started
    ASSERT_EQ(t->start(), 0);
    ASSERT_EQ(t->setVolume(0.5f, 0.25f), 0);
    // A volume above 1.0 is refused and must leave the earlier 0.5 and 0.25 in force, as the
    // samples checked below show.
    EXPECT_NE(t->setVolume(1.5f, 1.0f), 0);
    int16_t frames[2 * 80];
    for (int i = 0; i < 80; i++) {
        // Left rises from 400 to 558 in even steps, so halving it stays exact; right is constant,
        // so swapped channels would show.
        frames[2 * i] = (int16_t)(400 + 2 * i);
        frames[2 * i + 1] = -400;
    }
    ASSERT_EQ(t->write(frames, sizeof frames), (ssize_t)sizeof frames);
    t->stop();
    EXPECT_TRUE(t->stopped());
    // Starting the same track again opens a second file rather than adding to the first.
    ASSERT_EQ(t->start(), 0);
    ASSERT_EQ(t->write(frames, sizeof frames), (ssize_t)sizeof frames);
    t->stop();

    audiotest::Wav wav;
    ASSERT_TRUE(audiotest::read_wav(root.at("/stub/audio/track-001.wav"), &wav));
    ASSERT_EQ(wav.frames(), 80u);
    for (int i = 0; i < 80; i++) {
        // For i = 10 the left sample 420 at volume 0.5 becomes 210; the right one is -400 * 0.25 =
        // -100.
        EXPECT_EQ(wav.samples[2 * i], 200 + i) << i;
        EXPECT_EQ(wav.samples[2 * i + 1], -100) << i;
    }
    ASSERT_TRUE(audiotest::read_wav(root.at("/stub/audio/track-002.wav"), &wav));
    EXPECT_EQ(wav.frames(), 80u);
}

// From the first frame the track plays, the recorder delivers it, on the right and through the echo path
// (10 ms, gain 0.5) on top of the microphone file on the left.
TEST(PlatAudio, RecorderHearsTheMicrophoneAndWhatTheTrackPlayed)
{
    TestRoot root;
    // One second of a constant 300 at the 8000 Hz that wav_bytes puts in the header.
    std::vector<int16_t> mic(8000, 300);
    audiotest::write_file(root.at("/data/test/mic.wav"), audiotest::wav_bytes(mic));
    ASSERT_EQ(plat_property_set("plat.audio.mic_wav", "/data/test/mic.wav"), 0);
    // At 8000 Hz, 10 ms is 80 frames, the offset used in the last check.
    ASSERT_EQ(plat_property_set("plat.audio.echo_delay_ms", "10"), 0);
    ASSERT_EQ(plat_property_set("plat.audio.echo_gain", "0.5"), 0);
    auto t = PlatAudioTrack::create(call_track());
    auto r = PlatAudioRecord::create(call_record());
    ASSERT_EQ(r->start(), 0);
    ASSERT_EQ(t->start(), 0);
    // A playing thread keeps the track's buffer full with a constant 1000.
    std::thread player([&] {
        int16_t play[2 * 80];
        for (int16_t &s : play)
            s = 1000;
        // 70 writes of 80 frames make 5600, more than the 4000 frames the 50 reads can take, so
        // the track does not run dry while the recorder is read.
        for (int n = 0; n < 70; n++)
            ASSERT_EQ(t->write(play, sizeof play), (ssize_t)sizeof play);
    });
    std::vector<int16_t> left, right;
    int16_t got[2 * 80];
    for (int n = 0; n < 50; n++) {
        ssize_t k = r->read(got, sizeof got);
        ASSERT_GT(k, 0);
        // A read may return less than asked. k is in bytes, and a frame of two 16-bit samples
        // takes 4.
        for (ssize_t i = 0; i < k / 4; i++) {
            left.push_back(got[2 * i]);
            right.push_back(got[2 * i + 1]);
        }
    }
    // The thread uses the track through a reference, so it must end before the track is stopped.
    player.join();
    t->stop();
    r->stop();
    size_t first = 0;
    // (the earlier case's track may still have been draining at the start)
    while (first < right.size() && right[first] != 1000)
        first++;
    // Leaves room for the 300 frames checked next; without a 1000 anywhere, first equals the size
    // and this fails.
    ASSERT_LT(first + 400, right.size());
    for (size_t i = first; i < first + 300; i++)
        EXPECT_EQ(right[i], 1000) << i;
    // The microphone plus half of what was played 80 frames before.
    for (size_t i = 80; i < left.size(); i++)
        EXPECT_EQ(left[i], (int16_t)std::nearbyint(300 + 0.5f * right[i - 80])) << i;
}

TEST(PlatAudio, PlayerChecksTheDescriptorAndTheOrderOfCalls)
{
    TestRoot root;
    audiotest::write_file(root.at("/ring.mp3"), "ID3");
    auto p = PlatMediaPlayer::create(PlatAttribution{});
    EXPECT_EQ(p->reset(), 0);
    EXPECT_EQ(p->setDataSource(-1, 0, 100), -22);
    int dir = open(root.path().c_str(), O_RDONLY | O_DIRECTORY);
    // A directory opens without error, so the descriptor is valid, yet it is refused with the same
    // status as -1.
    EXPECT_EQ(p->setDataSource(dir, 0, 100), -22);
    close(dir);
    // Both sources were refused, so neither prepare nor start has anything to work on.
    EXPECT_EQ(p->prepare(), -38);
    EXPECT_EQ(p->start(), -38);
    int fd = open(root.at("/ring.mp3").c_str(), O_RDONLY);
    // The length is 2^59 - 1, far beyond the 3-byte file, and is accepted as it stands.
    EXPECT_EQ(p->setDataSource(fd, 0, (1LL << 59) - 1), 0);
    EXPECT_EQ(p->prepare(), 0);
    EXPECT_EQ(p->start(), 0);
    EXPECT_EQ(p->stop(), 0);
    close(fd);
    std::string ev = audiotest::read_file(root.at("/stub/audio/player.txt"));
    // Refused calls are written to the event file too, with their status.
    EXPECT_NE(ev.find(" setDataSource 0 100 -> -22\n"), std::string::npos);
    EXPECT_NE(ev.find(" setDataSource 0 576460752303423487 -> 0\n"), std::string::npos);
}

} // namespace
