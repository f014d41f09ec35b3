// Loss concealment at both SCO packet lengths: the 30-sample delay, the
// silent-history pitch, the fade back into real packets, the fade-out of a
// long burst, and a sine through random losses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "apps/sco_plc.h"
#include "transport/bringup.h"

namespace {

constexpr int DELAY = SCO_PLC_OVERLAP_MAX;

class ScoPlcTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        saved_ = sco_packet_len;
        sco_packet_len = GetParam() * 2;
        sco_plc_reset();
        fs_ = sco_plc_frame_size();
    }
    void TearDown() override { sco_packet_len = saved_; }

    // Runs one packet through; `lost` packets carry no samples.
    std::vector<int16_t> run(const int16_t *in, bool lost)
    {
        std::vector<int16_t> f(fs_, 0);
        if (lost)
            sco_plc_lost_frame(f.data());
        else {
            f.assign(in, in + fs_);
            sco_plc_good_frame(f.data());
        }
        return f;
    }
    // The whole stream through, with losses at the given packet indexes.
    std::vector<int16_t> stream(const std::vector<int16_t> &in, const std::vector<bool> &lost)
    {
        std::vector<int16_t> out;
        for (size_t p = 0; p * fs_ < in.size(); p++) {
            std::vector<int16_t> f = run(&in[p * fs_], lost[p]);
            out.insert(out.end(), f.begin(), f.end());
        }
        return out;
    }
    static std::vector<int16_t> sine(int n, double period, double amp)
    {
        std::vector<int16_t> v(n);
        for (int i = 0; i < n; i++)
            v[i] = (int16_t)std::lround(amp * std::sin(2 * M_PI * i / period));
        return v;
    }

    int saved_ = 0;
    int fs_ = 0;
};

TEST_P(ScoPlcTest, OutputLagsTheInputByThirtySamples)
{
    ASSERT_EQ(fs_, GetParam());
    std::vector<int16_t> in(fs_ * 10);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = (int16_t)(i + 1);
    std::vector<int16_t> out = stream(in, std::vector<bool>(10, false));
    for (int i = 0; i < DELAY; i++)
        EXPECT_EQ(out[i], 0) << i;
    for (size_t i = DELAY; i < out.size(); i++)
        ASSERT_EQ(out[i], in[i - DELAY]) << i;
}

TEST_P(ScoPlcTest, SilentHistoryGivesPitch41AndSilence)
{
    std::vector<int16_t> f = run(nullptr, true);
    for (int16_t s : f)
        EXPECT_EQ(s, 0);
    EXPECT_EQ(sco_plc_pitch_search(), 41);
    EXPECT_EQ(sco_plc_lost_count(), 1);
}

TEST(ScoPlcIsqrt, FloorOfTheSquareRoot)
{
    const uint32_t cases[][2] = {{0, 0}, {1, 1}, {3, 1}, {4, 2}, {31, 5}, {1u << 30, 1u << 15},
                                 {4294967295u, 65535}, {2685000000u, 51816}};
    for (auto &c : cases)
        EXPECT_EQ(plc_isqrt(c[0]), c[1]) << c[0];
}

// A periodic history is repeated at its own period or a multiple of it (the
// coarse search sees only even offsets).
TEST_P(ScoPlcTest, PitchSearchFindsThePeriod)
{
    for (int period : {45, 57, 80, 110}) {
        sco_plc_reset();
        std::vector<int16_t> in = sine(fs_ * 20, period, 8000);
        std::vector<bool> lost(21, false);
        lost[20] = true;
        in.resize(fs_ * 21);
        stream(in, lost);
        int pitch = sco_plc_pitch_search();
        EXPECT_EQ(pitch % period, 0) << period << " gave " << pitch;
    }
}

// After one lost packet, a good packet of silence shows the fade: it starts
// at nearly the synthetic continuation of the sine, fades over the overlap
// (a quarter of the 48-sample period) and is silent after it.
TEST_P(ScoPlcTest, GoodPacketAfterOneLossFadesFromTheSyntheticSignal)
{
    const double amp = 10000;
    const int period = 48;
    std::vector<int16_t> in = sine(fs_ * 24, period, amp);
    std::fill(in.begin() + 21 * fs_, in.end(), 0);
    std::vector<bool> lost(24, false);
    lost[20] = true;
    std::vector<int16_t> out = stream(in, lost);
    ASSERT_EQ(sco_plc_pitch_search(), period);
    std::vector<int16_t> proc(out.begin() + DELAY, out.end());
    const int n = period / 4;
    const int incr = 4096 / n;
    const int t0 = 21 * fs_;
    for (int i = 0; i < n; i++) {
        double cont = amp * std::sin(2 * M_PI * (t0 + i) / period);
        EXPECT_NEAR(proc[t0 + i], cont * (4096 - incr * (i + 1)) / 4096, 0.02 * amp) << i;
    }
    for (int i = n; i < fs_; i++)
        EXPECT_EQ(proc[t0 + i], 0) << i;
}

// Seven and more losses: six packets of fading synthetic speech, then
// silence; the second starts at full gain, the sixth ends near zero.
TEST_P(ScoPlcTest, LongBurstFadesOutOverSixPacketsThenSilence)
{
    std::vector<int16_t> in = sine(fs_ * 40, 50, 10000);
    std::vector<bool> lost(40, false);
    for (int p = 20; p < 40; p++)
        lost[p] = true;
    std::vector<int16_t> out = stream(in, lost);
    // Processed stream = output shifted by the delay.
    std::vector<int16_t> proc(out.begin() + DELAY, out.end());
    auto peak = [&](int p) {
        int m = 0;
        for (int i = 0; i < fs_; i++)
            m = std::max(m, std::abs((int)proc[p * fs_ + i]));
        return m;
    };
    for (int k = 0; k < 6; k++)
        EXPECT_GT(peak(20 + k), 0) << "loss " << k + 1;
    for (int p = 26; (p + 1) * fs_ <= (int)proc.size(); p++)
        EXPECT_EQ(peak(p), 0) << "loss " << p - 19;
    EXPECT_LE(std::abs((int)proc[26 * fs_ - 1]), 10000 * 60 / 4096) << "the sixth ends near zero";
    EXPECT_EQ(sco_plc_lost_count(), 6);
}

// A sine (170 Hz, no whole number of samples per period) through random
// losses of one to three packets: the output stays within the sine's
// amplitude (the fade after a burst may weigh up to 0.5 % above 1.0), and a
// single lost packet stays close to the sine it replaces.
TEST_P(ScoPlcTest, SineThroughRandomLossesStaysInBounds)
{
    const double amp = 12000;
    const double period = 8000.0 / 170;
    const int packets = 600;
    std::vector<int16_t> in = sine(fs_ * packets, period, amp);
    std::mt19937 rng(1234 + fs_);
    std::vector<bool> lost(packets, false);
    std::vector<int> burstOf(packets, 0);
    // Bursts lie a whole history apart, so each loss conceals real signal.
    const int gap = SCO_PLC_HISTORY / fs_ + 2;
    for (int p = 20; p < packets - 4;) {
        if (rng() % 6 == 0) {
            int n = 1 + (int)(rng() % 3);
            for (int k = 0; k < n; k++) {
                lost[p + k] = true;
                burstOf[p + k] = n;
            }
            p += n + gap;
        } else {
            p++;
        }
    }
    std::vector<int16_t> out = stream(in, lost);
    std::vector<int16_t> proc(out.begin() + DELAY, out.end());
    double singleErr = 0;
    for (size_t i = 0; i < proc.size(); i++) {
        ASSERT_LE(std::abs((int)proc[i]), (int)(1.01 * amp)) << i;
        if (burstOf[i / fs_] == 1)
            singleErr = std::max(singleErr, std::fabs((double)proc[i] - in[i]));
    }
    EXPECT_LT(singleErr, 0.05 * amp);
}

INSTANTIATE_TEST_SUITE_P(PacketSamples, ScoPlcTest, ::testing::Values(24, 60));

} // namespace
