// The guide lines of a frame against an independent reference (track_ref.py):
// the lines each gear, angle, style and drawing kind shows and the vertices
// of their ribbons; the arcs against hand-worked numbers; the drawer's
// uploads; the ribbons on screen.
#include "engine_fixture.h"

#include <cmath>
#include <map>
#include <sstream>
#include <vector>

#include "surround/gl_matrix.h"
#include "surround/track_geometry.h"
#include "surround/view_matrices.h"

using namespace enginetest;

namespace {

std::string runRef(const std::string &arg)
{
    std::string cmdline = std::string("/usr/bin/python3 ") + TRACK_REF + " '" + arg + "'";
    FILE *p = popen(cmdline.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(p ? pclose(p) : -1, 0) << out;
    return out;
}

std::string camJson(int c)
{
    std::ostringstream o;
    o.precision(17);
    const cv::Matx33d &K = f_intrinsic_matrixArray[c];
    o << "{\"K\":[[" << K(0, 0) << "," << K(0, 1) << "," << K(0, 2) << "],[" << K(1, 0) << "," << K(1, 1) << ","
      << K(1, 2) << "],[0,0,1]],\"D\":[";
    for (int i = 0; i < 4; i++)
        o << (i ? "," : "") << f_distortion_coeffsArray[c][i];
    o << "],\"rvec\":[" << f_omc[c][0] << "," << f_omc[c][1] << "," << f_omc[c][2] << "],\"tvec\":[" << f_Tc[c][0]
      << "," << f_Tc[c][1] << "," << f_Tc[c][2] << "]}";
    return o.str();
}

struct TrackCase {
    const char *what;
    int view, kind; // kind: 0 ground, 1 single view, 2 3D view
    float angle;
    int gear, style;
};

class Track : public Engine {
protected:
    std::map<int, std::vector<float>> reference(const TrackCase &t)
    {
        const float *rect = t.view == 0 ? vp->srcRectFront : vp->srcRectRear;
        std::ostringstream o;
        o.precision(9);
        const float *p = vp->track->trackParams;
        o << "{\"width\":" << vp->vehicleWidth << ",\"length\":" << vp->vehicleLength << ",\"params\":[" << p[0]
          << "," << p[1] << "," << p[2] << "," << p[3] << "," << p[4] << "," << p[5] << "],\"angle\":" << t.angle
          << ",\"gear\":" << t.gear << ",\"view\":" << t.view << ",\"kind\":" << t.kind << ",\"style\":" << t.style
          << ",\"rect\":[" << rect[0] << "," << rect[1] << "," << rect[2] << "," << rect[3] << "],\"cams\":{\"0\":"
          << camJson(0) << ",\"1\":" << camJson(1) << "}}";
        std::istringstream in(runRef(o.str()));
        std::map<int, std::vector<float>> out;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            int slot;
            l >> slot;
            std::vector<float> v;
            float x;
            while (l >> x)
                v.push_back(x);
            out[slot] = v;
        }
        return out;
    }

    void drawLines(const TrackCase &t)
    {
        vp->viewMode = t.view;
        vp->trackInSingleView = t.kind == 1;
        vp->trackIn3DView = t.kind == 2;
        vp->trackStyle = t.style;
        ZarnSetTireAngle(t.angle, t.gear);
        DrawTrack();
        vp->trackInSingleView = vp->trackIn3DView = 0;
    }
};

const TrackCase kCases[] = {
    {"ground, forward left 20, guide lines only", 0, 0, 20, 0, 0},
    {"ground, forward right 20 with tyre tracks", 0, 0, -20, 0, 1},
    {"ground, forward left 32 clamped from 40", 0, 0, 40, 0, 2},
    {"ground, reverse left 15", 1, 0, 15, 1, 1},
    {"ground, reverse right 25", 1, 0, -25, 1, 2},
    {"ground, straight forward", 0, 0, 0, 0, 1},
    {"ground, straight back from the front axle mirrored", 1, 0, 0, 1, 1},
    {"front view, left 10", 0, 1, 10, 0, 1},
    {"front view, left 20: inner line gone", 0, 1, 20, 0, 1},
    {"front view, right 24: inner tyre still there", 0, 1, -24, 0, 1},
    {"front view, right 25: inner tyre gone", 0, 1, -25, 0, 1},
    {"rear view, reverse left 15, mirrored", 1, 1, 15, 1, 1},
    {"rear view, reverse right 30 keeps every line", 1, 1, -30, 1, 2},
    {"3D front, left 15, cut at the bumper", 8, 2, 15, 0, 1},
    {"3D rear, reverse right 10", 9, 2, -10, 1, 1},
    {"3D front, straight", 8, 2, 0, 0, 1},
    {"3D rear, straight", 9, 2, 0, 1, 0},
};

// The arcs against numbers worked by hand from the turning geometry, so that
// a formula the reference shares with the product cannot hide: where each
// line starts and ends on the ground, and how wide it is. The car: 523 x 190,
// front axle 171, rear axle -158.8, tyres 25.9 wide, front corner 72.2; so
// the wheelbase is 329.8 and the lines lie 25.9 / 3 = 8.633 beside the sides.
TEST_F(Track, TurnArcsStartAndEndWhereTheGeometryPutsThem)
{
    init();
    ASSERT_EQ(vp->vehicleWidth, 190);
    ASSERT_EQ(vp->vehicleLength, 523);
    const float car[6] = {76.5f, 171.0f, -158.8f, 25.9f, 72.2f, 83.9f};
    for (int i = 0; i < 6; i++)
        ASSERT_FLOAT_EQ(vp->track->trackParams[i], car[i]) << i;
    struct Arc {
        const char *what;
        float angle;
        int gear, slot;
        float startX, startY, endX, endY, width;
    };
    const Arc arcs[] = {
        // Left 20: R = 329.8 / tan 20 = 906.118, centre (-(R - 95), -158.8). The outer line starts beside
        // the right side at the front axle, (95 + 8.633, 171), 972.388 from the centre at 19.826 degrees,
        // and runs 500 (1 + sin 19.826) = 669.583 counter-clockwise (39.454 degrees) to 59.280 degrees.
        {"forward left 20, outer line", 20, 0, 0, 103.633f, 171.0f, -314.376f, 677.134f, 5},
        // The inner line starts beside the left side midway between the axles, (-103.633, 6.1), at
        // 13.120 degrees, hypot(707.485, 164.9) = 726.448 out, moved half a ribbon in: 723.948; it runs
        // 500 (1 + cos 13.120 / 2) = 743.474 (58.841 degrees).
        {"forward left 20, inner line", 20, 0, 1, -106.068f, 5.533f, -586.941f, 529.564f, 5},
        // The outer tyre track starts at the right front tyre, (95 - 12.95, 171), 952.112 out; it runs
        // 500 (1 + 329.8 / 952.112) = 673.194 (40.511 degrees) and is a tyre wide.
        {"forward left 20, outer tyre", 20, 0, 6, 82.05f, 171.0f, -346.298f, 672.139f, 25.9f},
        // 40 is held at 32: R = 527.790; the same start, 629.697 out at 31.584 degrees, 761.872 long
        // (69.322 degrees).
        {"forward left 40, outer line", 40, 0, 0, 103.633f, 171.0f, -551.928f, 459.524f, 5},
        // Reversing right 25: R = 329.8 / tan 25 = 707.258, centre (612.258, -158.8). The inner line
        // starts beside the right side on the rear axle, 508.625 out at 180 degrees, and runs 500
        // counter-clockwise (56.324 degrees).
        {"reverse right 25, inner line", -25, 1, 0, 103.633f, -158.8f, 330.229f, -582.072f, 5},
        // The outer line starts beside the left front corner, (-103.633, 261.5 - 36.1), h = 384.2 above
        // the rear axle: 812.472 out at 151.779 degrees, (384.2 + 500)(1 + sin 28.221 / 4) = 988.730 long
        // (69.726 degrees).
        {"reverse right 25, outer line", -25, 1, 1, -103.633f, 225.4f, 3.793f, -697.205f, 5},
    };
    TrackDrawer *d = vp->track->drawer;
    for (const Arc &a : arcs) {
        SCOPED_TRACE(a.what);
        ZarnSetTireAngle(0, 2); // another angle first, so that the lines are built again
        drawLines({"", 0, 0, a.angle, a.gear, 1});
        const float *v = d->slotVertices[a.slot].data();
        const int last = (kTrackPoints / 2 - 1) * 6;
        EXPECT_NEAR((v[0] + v[3]) / 2, a.startX, 0.02f);
        EXPECT_NEAR((v[1] + v[4]) / 2, a.startY, 0.02f);
        EXPECT_NEAR((v[last] + v[last + 3]) / 2, a.endX, 0.05f);
        EXPECT_NEAR((v[last + 1] + v[last + 4]) / 2, a.endY, 0.05f);
        EXPECT_NEAR(std::hypot(v[last + 3] - v[last], v[last + 4] - v[last + 1]), a.width, 0.01f);
    }
    // Straight back, the lines start at the front axle's distance behind the centre.
    drawLines({"", 1, 0, 0, 1, 0});
    EXPECT_FLOAT_EQ(d->slotVertices[0][1], -171.0f);
    EXPECT_FLOAT_EQ(d->slotVertices[0][0] + d->slotVertices[0][3], -2 * 103.633333f);
}

// From 20 degrees the inner line of a forward turn leaves the camera
// pictures, from 25 the inner tyre track; reversing keeps every line.
TEST_F(Track, InnerLinesLeaveTheCameraPicturesOfSharpForwardTurns)
{
    init();
    TrackDrawer *d = vp->track->drawer;
    const struct {
        float angle;
        int gear, view;
        std::vector<int> slots;
    } cases[] = {
        {19.9f, 0, 0, {2, 3, 8, 9}}, {20, 0, 0, {2, 8, 9}},       {-24.9f, 0, 0, {2, 8, 9}},
        {-25, 0, 0, {2, 8}},         {32, 0, 0, {2, 8}},          {30, 1, 1, {2, 3, 8, 9}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.angle);
        const auto before = d->uploads;
        drawLines({"", c.view, 1, c.angle, c.gear, 1});
        std::vector<int> drawn;
        for (int slot = 0; slot < kTrackSlots; slot++)
            if (d->uploads[slot] != before[slot])
                drawn.push_back(slot);
        EXPECT_EQ(drawn, c.slots);
    }
}

TEST_F(Track, LinesAndVerticesFollowTheReference)
{
    init();
    TrackDrawer *d = vp->track->drawer;
    for (const TrackCase &t : kCases) {
        SCOPED_TRACE(t.what);
        const auto before = d->uploads;
        drawLines(t);
        const auto ref = reference(t);
        ASSERT_FALSE(ref.empty());
        const bool single = t.kind == 1;
        for (int slot = 0; slot < kTrackSlots; slot++) {
            const bool drawn = ref.count(slot) > 0;
            EXPECT_EQ(d->uploads[slot] - before[slot], drawn ? 1u : 0u) << "slot " << slot;
            if (!drawn)
                continue;
            const std::vector<float> &r = ref.at(slot);
            ASSERT_EQ(r.size(), (size_t)kTrackPoints * 3);
            float worst = 0;
            for (int i = 0; i < kTrackPoints * 3; i++)
                worst = std::max(worst, std::fabs(d->slotVertices[slot][i] - r[i]));
            // Centimetres on the ground, normalised coordinates in the single views.
            EXPECT_LT(worst, single ? 2e-3f : 0.02f) << "slot " << slot;
        }
    }
}

TEST_F(Track, IndicesAndTextureCoordinatesGoUpOnceAndAQuietFrameUploadsNothing)
{
    init();
    TrackDrawer *d = vp->track->drawer;
    drawLines({"", 0, 0, 12, 0, 1});
    const auto first = d->uploads;
    EXPECT_EQ(first[12], 1u);
    EXPECT_EQ(first[13], 1u);
    EXPECT_EQ(d->indexCount, 102);
    DrawTrack(); // nothing dirty
    EXPECT_EQ(d->uploads, first);
    // The same angle within 1e-6 and the same gear mark nothing.
    ZarnSetTireAngle(12.0000001f, 0);
    EXPECT_FALSE(d->groundDirty);
    DrawTrack();
    EXPECT_EQ(d->uploads, first);
    ZarnSetTireAngle(40, 0);
    EXPECT_EQ(vp->steeringAngle, 32.0);
    EXPECT_TRUE(d->groundDirty && d->singleViewDirty && d->view3DDirty);
    ZarnSetTireAngle(-50, 0);
    EXPECT_EQ(vp->steeringAngle, -32.0);
    DrawTrack();
    EXPECT_EQ(d->uploads[12], 1u);
    EXPECT_EQ(d->uploads[13], 1u);
    EXPECT_EQ(d->uploads[0], first[0] + 1);
}

TEST_F(Track, TrackFlagsAndGearsThatDrawNothing)
{
    init();
    TrackDrawer *d = vp->track->drawer;
    const struct {
        int gear, frontTrack, rearTrack;
    } quiet[] = {{0, 0, 1}, {1, 1, 0}, {2, 1, 1}};
    for (const auto &q : quiet) {
        vp->frontTrack = q.frontTrack;
        vp->rearTrack = q.rearTrack;
        const auto before = d->uploads;
        ZarnSetTireAngle(7, q.gear);
        DrawTrack();
        EXPECT_EQ(d->uploads, before) << q.gear;
    }
}

TEST_F(Track, OpaqueRibbonsLieWhereTheReferencePutsThem)
{
    init();
    // An opaque guide-line picture, magenta.
    std::vector<unsigned char> magenta(16 * 16 * 4);
    for (size_t i = 0; i < magenta.size(); i += 4) {
        magenta[i] = 255;
        magenta[i + 1] = 0;
        magenta[i + 2] = 255;
        magenta[i + 3] = 255;
    }
    glBindTexture(GL_TEXTURE_2D, vp->trackTexture[0]);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, magenta.data());
    vp->track->drawer->guideTexture = vp->trackTexture[0];
    std::vector<unsigned char> grey((size_t)2560 * 1440 * 4, 90);
    const GLuint tex = mosaicTexture(grey);
    ASSERT_EQ(cmd(1, 0), 1);
    ASSERT_EQ(cmd(3, 15), 1);
    const struct {
        int view, kind;
    } views[] = {{1, 0}, {0, 1}, {0, 0}, {8, 2}, {12, 0}}; // the ground slots first built in a rear view
    for (const auto &v : views) {
        SCOPED_TRACE(v.view * 10 + v.kind);
        ASSERT_EQ(cmd(0, v.view), 1);
        FakeClock::now += 40;
        ASSERT_EQ(draw((int)tex), 1);
        const std::vector<unsigned char> px = gl->readPixels();
        const auto ref = reference({"", v.view, v.kind, 15, 0, 0});
        // Where the frame drew this kind: the single view, the close-up or the bird's-eye viewport.
        const float *port = v.kind == 0 ? vp->viewport2D : vp->viewportSingle;
        float mvp[16];
        if (v.kind == 1)
            LoadIdentityMatrix4x4(mvp);
        else if (v.kind == 2)
            MultMatrix4x4(mvp, vp->matOverlay, vp->matProj);
        else {
            // The bird's-eye matrices of the B drawing.
            const int own = vp->viewMode;
            vp->viewMode = 0;
            GetMatrix2D();
            vp->viewMode = own;
            MultMatrix4x4(mvp, vp->matOverlay, vp->matProj);
        }
        int hits = 0, tried = 0;
        for (const auto &[slot, r] : ref) {
            for (int k = 2; k < 51; k += 4) {
                // The middle of pair k.
                float c[4] = {(r[k * 6] + r[k * 6 + 3]) / 2, (r[k * 6 + 1] + r[k * 6 + 4]) / 2, 0, 1};
                float o[4] = {};
                for (int i = 0; i < 4; i++)
                    for (int j = 0; j < 4; j++)
                        o[i] += mvp[j * 4 + i] * c[j];
                if (o[3] <= 0)
                    continue;
                const float nx = o[0] / o[3], ny = o[1] / o[3];
                if (std::fabs(nx) > 0.95f || std::fabs(ny) > 0.95f)
                    continue;
                const int x = (int)(port[0] + (nx + 1) / 2 * port[2]);
                const int y = (int)(port[1] + (ny + 1) / 2 * port[3]);
                const unsigned char *p = &px[((size_t)y * gl->width() + x) * 4];
                tried++;
                hits += p[0] > 200 && p[1] < 60 && p[2] > 200;
            }
        }
        EXPECT_GE(tried, 6);
        EXPECT_EQ(hits, tried);
    }
}

} // namespace
