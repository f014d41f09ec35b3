// The call-gain mixer controls over the card-0 mixer stand-in's file.
#include "apps/audio_app.h"
#include "audio_test_util.h"
#include "log_capture.h"
#include "test_root.h"

#include <gtest/gtest.h>

namespace {

// Drives the mixer get and set calls against a text file that plays the part of the card, one
// control per line with its id and values. Each case stages the file, makes calls, then checks the
// returned value, the file or the log. The card stays open between calls, and a failed call closes
// it, so the order of staging and calling decides which contents a call sees.
class Mixer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An invalid id closes whatever card an earlier case left open.
        mixerGetValue(nullptr, -1);
        // Drops whatever the closing call logged, so counts cover the case's own messages.
        LogCapture::clear();
    }
    void stage(const std::string &text) { audiotest::write_file(file(), text); }
    std::string file() const { return root.at("/stub/audio/mixer_card0.txt"); }

    TestRoot root;
    LogCapture logs;
};

TEST_F(Mixer, EveryValueOfAControlIsSetAndWrittenThrough)
{
    stage("# call gains\n191 3 3\n192 4\n193 ro 1 2\n");
    EXPECT_EQ(mixerSetValue(nullptr, MIXER_CTL_CALL_MIC_GAIN, 6), 0);
    EXPECT_EQ(mixerSetValue(nullptr, MIXER_CTL_CALL_SPK_GAIN, 7), 0);
    // One set changes both values of 191. The comment line is gone because the file is written
    // anew from its controls, while the untouched read-only control keeps its line.
    EXPECT_EQ(audiotest::read_file(file()), "191 6 6\n192 7\n193 ro 1 2\n");
    EXPECT_EQ(mixerGetValue(nullptr, MIXER_CTL_CALL_MIC_GAIN), 6);
    EXPECT_EQ(mixerGetValue(nullptr, MIXER_CTL_CALL_SPK_GAIN), 7);
}

TEST_F(Mixer, HeldOpenUntilAnUnknownIdThenReopened)
{
    stage("191 3 3\n");
    EXPECT_EQ(mixerGetValue(nullptr, 191), 3);
    stage("191 4 4\n");
    EXPECT_EQ(mixerGetValue(nullptr, 191), 3);   // the open card, not the file
    EXPECT_EQ(mixerGetValue(nullptr, 500), -1);
    EXPECT_TRUE(LogCapture::has("mixerGetValue error: Exception : mixer_get_ctl(mic_mixer,id)"));
    EXPECT_TRUE(LogCapture::has("[mixerGetValue] Get mixer controls err("));
    // The failed lookup of 500 closed the card, so this call reads the staged 4 instead of the
    // held 3.
    EXPECT_EQ(mixerGetValue(nullptr, 191), 4);
    EXPECT_EQ(mixerSetValue(nullptr, 501, 1), -1);
    stage("191 5 5\n");
    EXPECT_EQ(mixerSetValue(nullptr, 191, 6), 0);
    EXPECT_EQ(audiotest::read_file(file()), "191 6 6\n");
}

TEST_F(Mixer, ReadOnlyControlFailsWithItsErrorAndCloses)
{
    stage("191 ro 3 3\n192 4\n");
    EXPECT_EQ(mixerSetValue(nullptr, 191, 6), -1);
    EXPECT_TRUE(LogCapture::has("mixerSetValue error: Exception : mixer_ctl_set_value(ctl,i,value)"));
    EXPECT_TRUE(LogCapture::has("[mixerSetValue] Mixer controler set value err(Operation not permitted)"));
    // The refused set must leave the file as it was staged.
    EXPECT_EQ(audiotest::read_file(file()), "191 ro 3 3\n192 4\n");
    stage("191 ro 3 3\n192 5\n");
    EXPECT_EQ(mixerGetValue(nullptr, 192), 5);   // reopened
}

TEST_F(Mixer, MissingCardFailsTheOpen)
{
    // Nothing is staged here, so there is no card file to open.
    EXPECT_EQ(mixerSetValue(nullptr, 191, 6), -1);
    EXPECT_EQ(mixerGetValue(nullptr, 191), -1);
    // Set and get each try the open themselves and report its failure under their own name.
    EXPECT_EQ(LogCapture::count("[mixerSetValue] Open mixer err(No such file or directory)"), 1);
    EXPECT_EQ(LogCapture::count("mixerGetValue error: Exception : mixer_open(card)"), 1);
}

} // namespace
