// The frame driver behind Draw with a recorded clock: pacing, the car-picture
// preload, the view animations and their signals, the demo, the side-view
// tyre frames and the frame's log lines.
#include "engine_fixture.h"

#include "surround/view_param.h"

using namespace enginetest;

namespace {

// Adds a frame step in virtual time and a count of preloaded car pictures to the engine fixture.
// The tests set the time between frames and read the driver's waits back from FakeClock::sleeps.
class FrameDriver : public Engine {
protected:
    // One frame without a camera picture after `ms` have passed.
    void frameAfter(int64_t ms)
    {
        // A sleep inside draw moves the same clock, so ms counts from the end of the previous
        // frame, including its wait.
        FakeClock::now += ms;
        ASSERT_EQ(draw(-1), 1);
    }
    int cachedAngles() const
    {
        // Adds up the loaded flags themselves, so the sum is a count only while each flag is 0 or
        // 1.
        int n = 0;
        for (int i = 0; i < kAngleSteps; i++)
            n += vp->carAngleCacheLoaded[i][0];
        return n;
    }
};

// The wait is what is left of 40 ms: 0 ms passed gives 40 and 15 gives 25, while 40 and 55 leave
// nothing to wait for.
TEST_F(FrameDriver, NormalFramesArePacedTo40Ms)
{
    init();
    frameAfter(0); // long after the (never) previous frame: at once
    frameAfter(0);
    frameAfter(15);
    frameAfter(40);
    frameAfter(55);
    EXPECT_EQ(FakeClock::sleeps, (std::vector<int64_t>{40, 25}));
    EXPECT_EQ(vp->frameCount, 5u);
    EXPECT_EQ(vp->drawStarted, 1);
}

// While the slide runs, the period is 1000 / frameRate in whole milliseconds: 50 gives 20, less
// the 5 already passed is 15. At 25 the period equals the normal 40 ms and the preload comes back.
TEST_F(FrameDriver, AnimationsArePacedByTheFrameRateAndA40MsPeriodTakesTheNormalPath)
{
    init();
    EXPECT_EQ(cmd(0, 12), 1);
    EXPECT_EQ(cmd(0, 13), 1); // the slide runs
    frameAfter(0);
    FakeClock::sleeps.clear();
    frameAfter(5);
    EXPECT_EQ(FakeClock::sleeps, (std::vector<int64_t>{15})); // 1000 / 50
    vp->carAngleCacheOn = 1;
    const int before = cachedAngles();
    frameAfter(5);
    EXPECT_EQ(cachedAngles(), before); // the animation path preloads nothing
    vp->frameRate = 25;                // 40 ms: the normal path, which preloads
    FakeClock::sleeps.clear();
    frameAfter(5);
    EXPECT_EQ(cachedAngles(), before + 1);
    // A frame that loads a picture does not sleep, although only 5 of its 40 ms have passed.
    EXPECT_TRUE(FakeClock::sleeps.empty());
    // 1000 / 7 is cut to 142, and the 2 ms already passed leave 140.
    vp->frameRate = 7; // 142 ms
    frameAfter(2);
    EXPECT_EQ(FakeClock::sleeps, (std::vector<int64_t>{140}));
}

// Angles load in index order from 0, one picture pair a frame, and loading takes the place of the
// wait. A gap above 69 ms skips the load for that frame.
TEST_F(FrameDriver, PreloadTakesOneAngleAFrameWithin69Ms)
{
    init();
    vp->carAngleCacheOn = 1;
    frameAfter(0);
    for (int i = 0; i < 10; i++)
        frameAfter(60);
    EXPECT_EQ(cachedAngles(), 10); // the first frame came long after: no load
    EXPECT_EQ(vp->carAngleCacheLoaded[9][0], 1);
    EXPECT_EQ(vp->carAngleCacheLoaded[9][1], 1);
    EXPECT_EQ(vp->carAngleCacheLoaded[10][0], 0);
    frameAfter(70); // more than 69 ms: at once, nothing loaded
    EXPECT_EQ(cachedAngles(), 10);
    EXPECT_TRUE(FakeClock::sleeps.empty());
    // Ends only if every 1 ms frame adds an angle; a preload that stalled would hang here.
    while (cachedAngles() < 145)
        frameAfter(1);
    EXPECT_TRUE(FakeClock::sleeps.empty());
    EXPECT_EQ(vp->carAngleCacheLoaded[145][0], 0);
    frameAfter(1); // all of 0..144 cached: paced again
    EXPECT_EQ(FakeClock::sleeps, (std::vector<int64_t>{39}));
}

TEST_F(FrameDriver, ClockStepsNeitherFreezeNorStretchAFrame)
{
    init();
    frameAfter(0);
    // Neither the step back nor the huge step forward may cause a wait. The driver must also take
    // the new time as its base, so the last frame, 10 ms later, waits 30.
    frameAfter(-5000); // the clock went back
    frameAfter(1LL << 40);
    frameAfter(10);
    EXPECT_EQ(FakeClock::sleeps, (std::vector<int64_t>{30}));
    for (int64_t s : FakeClock::sleeps)
        EXPECT_TRUE(s >= 1 && s <= 40);
}

// From 0 to 144 is 144 steps up but only 48 down through 191, so the index wraps and falls. A step
// is 1.875 degrees, which makes 192 steps a full turn.
TEST_F(FrameDriver, RotationRunsTheShortWayUnlessAsked)
{
    init();
    ASSERT_EQ(cmd(0, 5), 1);
    BowlModel &o = bowlModelOf(vp, 1);
    o.angleTarget = 144;
    std::vector<int> seen;
    for (int i = 0; i < 3; i++) {
        frameAfter(40);
        seen.push_back(o.angleIndex);
    }
    EXPECT_EQ(seen, (std::vector<int>{191, 190, 189}));
    EXPECT_FLOAT_EQ(o.angle3D, 189 * 1.875f);
    o.angleIndex = 0;
    // The target is still 144, so the short way from 0 would again be down; with rotateActive set
    // the index climbs to 1 and 2 instead.
    vp->rotateActive = 1;
    frameAfter(40);
    frameAfter(40);
    EXPECT_EQ(o.angleIndex, 2);
}

TEST_F(FrameDriver, SlideSendsStartAndEndAfter48Frames)
{
    init();
    ASSERT_EQ(cmd(0, 12), 1);
    EXPECT_TRUE(signals().empty());
    ASSERT_EQ(cmd(0, 13), 1);
    EXPECT_EQ(signals(), std::vector<int>{160});
    for (int i = 1; i <= 48; i++) {
        frameAfter(40);
        EXPECT_EQ(vp->flatModel.slidePos, i);
        // signals() empties the list on each call, so this checks every frame by itself: 161 must
        // come with frame 48, neither earlier nor twice.
        EXPECT_EQ(signals(), i < 48 ? std::vector<int>{} : std::vector<int>{161}) << i;
    }
    EXPECT_EQ(cmd(71, 0), 0);
}

// 180 degrees at 1.875 a step is 96 frames: one before the gear may change and 95 after it. Both
// passes share one engine, so init runs only in the first and the gear is put back at the end.
TEST_F(FrameDriver, RotationEndsWithItsDoneSignal)
{
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reverse engaged" : "forward");
        if (!vp) {
            init();
        }
        ASSERT_EQ(cmd(69, 0), 1);
        ASSERT_EQ(cmd(0, 5), 1);
        ASSERT_EQ(cmd(7, 180), 1);
        EXPECT_EQ(vp->rotateActive, 1);
        frameAfter(40);
        if (reverse) {
            // Reverse is engaged after the rotation has begun, and the first signal still has to
            // be 152 instead of 150.
            ASSERT_EQ(cmd(1, 1), 1);
        }
        for (int i = 1; i < 96; i++)
            frameAfter(40);
        EXPECT_EQ(bowlModelOf(vp, 1).angleIndex, 96);
        EXPECT_EQ(signals(), (std::vector<int>{reverse ? 152 : 150, 161}));
        EXPECT_EQ(vp->rotateActive, 0);
        ASSERT_EQ(cmd(1, 0), 1);
    }
}

// The steering moves once every 5 frames: 25 frames make 5 steps of 1 degree, and 500 frames make
// 100 steps. The speed gains 1000 per 25 frames, so 500 frames give 20000.
TEST_F(FrameDriver, DemoSteersInTheCameraViewsOpensDoorsAndRaisesTheSpeed)
{
    init();
    ASSERT_EQ(cmd(16, 1), 1);
    for (int i = 0; i < 25; i++)
        frameAfter(40);
    EXPECT_EQ(vp->speed, 1000);
    EXPECT_DOUBLE_EQ(vp->steeringAngle, 5.0);
    EXPECT_EQ(vp->gear, 1);
    while (vp->frameCount < 500)
        frameAfter(40);
    // 30 up in steps of 1, then back in steps of 0.2.
    EXPECT_NEAR(vp->steeringAngle, 30 - 0.2 * (100 - 30), 1e-3);
    EXPECT_EQ(vp->gear, 0);
    EXPECT_EQ(vp->doorOpen[0], 1);
    EXPECT_EQ(vp->doorOpen[1] + vp->doorOpen[2] + vp->doorOpen[3], 0);
    EXPECT_EQ(vp->speed, 20000);
    ASSERT_EQ(cmd(0, 2), 1);
    // Five frames cover one steering step, so an angle of 0 here shows that the demo does not
    // steer in view 2.
    for (int i = 0; i < 5; i++)
        frameAfter(40);
    EXPECT_DOUBLE_EQ(vp->steeringAngle, 0.0);
    while (vp->frameCount < 1000)
        frameAfter(40);
    EXPECT_EQ(vp->doorOpen[1], 1);
    EXPECT_EQ(vp->doorOpen[0], 0);
    EXPECT_EQ(vp->gear, 1);
}

TEST_F(FrameDriver, SideTyresTurnFromSpeed1501)
{
    init();
    std::vector<unsigned char> grey((size_t)2560 * 1440 * 4, 128);
    const GLuint tex = mosaicTexture(grey);
    ASSERT_EQ(cmd(0, 6), 1);
    frameAfter(40);
    ASSERT_EQ(draw((int)tex), 1); // the swing picture is in; tyres from here on
    ASSERT_EQ(cmd(2, 1500), 1);
    std::vector<int> still;
    for (int i = 0; i < 6; i++) {
        // Draws directly because frameAfter passes -1, and these frames need the camera texture.
        FakeClock::now += 40;
        draw((int)tex);
        still.push_back(vp->sideTireFrame);
    }
    EXPECT_EQ(still, std::vector<int>(6, still[0]));
    ASSERT_EQ(cmd(2, 1501), 1);
    std::vector<int> turning;
    for (int i = 0; i < 6; i++) {
        FakeClock::now += 40;
        draw((int)tex);
        turning.push_back(vp->sideTireFrame);
    }
    // One step every third frame.
    EXPECT_EQ(turning[0], turning[1]);
    // The step falls on the third and sixth frame, indices 2 and 5, and the frames between them
    // repeat the last value.
    EXPECT_NE(turning[2], turning[1]);
    EXPECT_EQ(turning[2], turning[4]);
    EXPECT_NE(turning[5], turning[4]);
}

TEST_F(FrameDriver, FrameTimeAndGlErrorLines)
{
    init();
    for (int i = 0; i < 300; i++)
        frameAfter(40);
    EXPECT_EQ(countLines("---------frame time:"), 1);
    // With perRead at 0 both ends of a frame read the same time. Both counts being 1 means that
    // the only line in 300 frames is the one reporting 0.
    EXPECT_EQ(countLines("---------frame time:0"), 1);
    // Each reading now moves the clock by 31 ms, so two readings in a row differ by exactly 31,
    // the time the line must show.
    FakeClock::perRead = 31;
    frameAfter(40);
    FakeClock::perRead = 0;
    EXPECT_EQ(countLines("---------frame time:31"), 1);
    glEnable(0x1234); // GL_INVALID_ENUM left for the frame to read
    frameAfter(40);
    // GL keeps an error until glGetError reads it, so the one raised outside the frame shows up in
    // this one; 1280 is 0x0500, GL_INVALID_ENUM.
    EXPECT_EQ(countLines("---------glGetError:1280"), 1);
}

} // namespace
