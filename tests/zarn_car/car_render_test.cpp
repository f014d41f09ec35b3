// The car and the overlays rendered after a real Init on Mesa's offscreen
// EGL, with a car installed from a Python-built package through SetCar. The
// overlay pictures are solid colours put into their textures; the pixels
// are read back where the quads fall.
#include <GLES2/gl2.h>
#include <cmath>
#include <filesystem>

#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "car_fixture.h"
#include "surround/car_params.h"
#include "surround/car_quads.h"
#include "surround/gl_matrix.h"
#include "surround/track_geometry.h"
#include "surround/view_matrices.h"
#include "zarn_frame/engine_fixture.h"

extern "C" jint Java_com_vondrel_zarn_ZARN_SetCar(JNIEnv *, jobject, jstring, jint);

using enginetest::Engine;
using enginetest::FakeClock;

namespace {

struct Rgb {
    int r, g, b;
};

class CarRender : public Engine {
protected:
    void SetUp() override
    {
        Engine::SetUp();
        init();
        const std::string pkgDir = root.path() + "/pkg/sedan";
        std::filesystem::create_directories(pkgDir);
        ASSERT_TRUE(system(("/usr/bin/python3 " CAR_FIXTURE " '" + pkgDir + "' --package '" + files +
                            "common/sedan.tlp'")
                               .c_str()) == 0);
        ASSERT_EQ(setCar("sedan.tlp", 1), 1);
        ASSERT_EQ(setCar("sedan", 0), 1);
        const std::vector<unsigned char> grey(2560 * 1440 * 4, 0);
        cam = mosaicTexture(grey);
    }
    int setCar(const char *name, int mode)
    {
        jstring s = env->NewStringUTF(name);
        int r = Java_com_vondrel_zarn_ZARN_SetCar(env, nullptr, s, mode);
        env->DeleteLocalRef(s);
        return r;
    }
    static void fill(GLuint tex, Rgb c)
    {
        const unsigned char px[16] = {(unsigned char)c.r, (unsigned char)c.g, (unsigned char)c.b, 255,
                                      (unsigned char)c.r, (unsigned char)c.g, (unsigned char)c.b, 255,
                                      (unsigned char)c.r, (unsigned char)c.g, (unsigned char)c.b, 255,
                                      (unsigned char)c.r, (unsigned char)c.g, (unsigned char)c.b, 255};
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
    }
    void drawView(int v, int texture)
    {
        ASSERT_EQ(cmd(0, v), 1);
        FakeClock::now += 40;
        ASSERT_EQ(draw(texture), 1);
    }
    Rgb at(int x, int y) // GL window coordinates
    {
        unsigned char px[4];
        glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
        return {px[0], px[1], px[2]};
    }
    // Window position of a point of the current view (matProj x matView) in a viewport.
    cv::Point2f project(const float *port, float x, float y, float z) const
    {
        float mvp[16];
        MultMatrix4x4(mvp, vp->matView, vp->matProj);
        const float in[4] = {x, y, z, 1};
        float c[4];
        for (int i = 0; i < 4; i++)
            c[i] = mvp[i] * in[0] + mvp[4 + i] * in[1] + mvp[8 + i] * in[2] + mvp[12 + i] * in[3];
        return {port[0] + (c[0] / c[3] + 1) * 0.5f * port[2], port[1] + (c[1] / c[3] + 1) * 0.5f * port[3]};
    }
    static cv::Point2f ndcIn(const float *port, float x, float y)
    {
        return {port[0] + (x + 1) * 0.5f * port[2], port[1] + (y + 1) * 0.5f * port[3]};
    }
    Rgb at(cv::Point2f p) { return at((int)std::floor(p.x), (int)std::floor(p.y)); }
    static bool same(Rgb a, Rgb b, int tol = 2)
    {
        return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
    }
    // The constant byte of a fixture picture (its red byte), which the GL_RGBA upload shows as blue.
    int pictureBlue(const std::string &rel)
    {
        cv::Mat m = cv::imread(files + ".tmp/sedan/" + rel, cv::IMREAD_UNCHANGED);
        return m.empty() ? -1 : m.at<cv::Vec4b>(0, 0)[2];
    }
    GLuint cam = 0;
};

TEST_F(CarRender, InstalledCarTakesItsParameters)
{
    EXPECT_EQ(vp->carTop2Valid, 1);
    EXPECT_EQ(vp->plateEnabled, 1);
    EXPECT_FLOAT_EQ(vp->track->wheelBase, 290.0f);
    EXPECT_FLOAT_EQ(bowlModelOf(vp, 1).orbitEyeX, 420.0f);
}

TEST_F(CarRender, TopPictureAndRadarLevelMarksInTheBirdsEyeView)
{
    const Rgb c1{250, 0, 0}, c3{0, 250, 0}, l1{0, 0, 250}, l3{250, 250, 0};
    fill(vp->radarCornerTexture[0], c1);
    fill(vp->radarCornerTexture[2], c3);
    fill(vp->radarLineTexture[0], l1);
    fill(vp->radarLineTexture[2], l3);
    fill(vp->radarLineTexture[1], l3);
    const int32_t levels[4] = {1, 0, 0, 3};
    std::copy(levels, levels + 4, vp->frontRadar);
    drawView(0, (int)cam);

    // The door-state top picture (doors closed: top0000) at the car's centre.
    const float *port = vp->viewport2D;
    const int topBlue = pictureBlue("color/top/top0000.tlx");
    EXPECT_EQ(at(project(port, 0, 0, 0)).b, topBlue);

    const float Ws = vp->vehicleWidth * vp->flatModel.flatScale[0];
    const float Ls = vp->vehicleLength * vp->flatModel.flatScale[1];
    const float g = (Ws + 20 - 15) / 4, y = Ls / 2 + 10 - g / 2;
    const float lineY = Ls / 2 + 10 - g * 43 / 168 / 2;
    EXPECT_TRUE(same(at(project(port, -Ws / 2 - 10 + g / 2, y, 0)), c1));
    EXPECT_TRUE(same(at(project(port, Ws / 2 + 10 - g / 2, y, 0)), c3));
    // Levels 0 draw no line marks; level 5 draws nothing either.
    const cv::Point2f line1 = project(port, -Ws / 2 - 10 + 1.5f * g + 5, lineY, 0);
    EXPECT_FALSE(same(at(line1), l1));
    vp->frontRadar[1] = 5;
    vp->frontRadar[0] = 4;
    drawView(0, (int)cam);
    EXPECT_FALSE(same(at(line1), l3));
    EXPECT_FALSE(same(at(line1), l1));
    EXPECT_FALSE(same(at(project(port, -Ws / 2 - 10 + g / 2, y, 0)), c3));
    vp->frontRadar[1] = 2;
    drawView(0, (int)cam);
    EXPECT_TRUE(same(at(line1), l3)); // the second line picture, filled like the third
}

TEST_F(CarRender, RadarMarksFlashThirteenFramesOnThirteenOff)
{
    const Rgb c1{250, 0, 0};
    fill(vp->radarCornerTexture[0], c1);
    vp->frontRadar[0] = 1;
    std::string shown;
    for (int i = 0; i < 40; i++) {
        drawView(0, (int)cam);
        const float Ws = vp->vehicleWidth * vp->flatModel.flatScale[0];
        const float Ls = vp->vehicleLength * vp->flatModel.flatScale[1];
        const float g = (Ws + 5) / 4;
        shown += same(at(project(vp->viewport2D, -Ws / 2 - 10 + g / 2, Ls / 2 + 10 - g / 2, 0)), c1) ? '1' : '0';
    }
    EXPECT_EQ(shown, std::string(12, '1') + std::string(13, '0') + std::string(13, '1') + "00");
}

TEST_F(CarRender, FullBirdsEyeShowsTheSingleTopPicture)
{
    drawView(12, (int)cam);
    EXPECT_EQ(at(project(vp->viewportSingle, 0, 0, 0)).b, pictureBlue("color/top/top.tlx"));
}

TEST_F(CarRender, OrbitViewShowsTheAnglePictureOverAGreyBackground)
{
    vp->carBottom = 3;
    vp->lumaMean = 0.5f;
    drawView(5, (int)cam);
    float q[12];
    ZarnAngleQuad(vp, 0, q);
    const cv::Point2f centre = ndcIn(vp->viewportSplit, (q[0] + q[6]) / 2, (q[1] + q[4]) / 2);
    EXPECT_EQ(at(centre).b, pictureBlue("color/a/0.tlx"));
    // The background lies on the ground under the car, outside the picture's crop.
    const cv::Point2f under = project(vp->viewportSplit, 0, 0, -bowlModelOf(vp, 1).groundDepth);
    EXPECT_TRUE(same(at(under), Rgb{128, 128, 128}, 3));
}

TEST_F(CarRender, HorizontalViewShowsTheTopPictureTurned)
{
    drawView(21, (int)cam);
    float q[12];
    ASSERT_TRUE(ZarnTopQuadH(vp, q));
    // Rear edge at +x, front edge at -x: the middle of the quad.
    const cv::Point2f centre = ndcIn(vp->viewportSplit, (q[0] + q[3]) / 2, 0);
    EXPECT_EQ(at(centre).b, pictureBlue("color/top/top0000.tlx"));
}

TEST_F(CarRender, SideViewsShowTheComposedSidePicture)
{
    const struct {
        int view, angle;
        const char *picture;
        const int32_t *composed;
    } rows[] = {{7, 158, "color/a/158.tlx", &vp->sideComposedR}, {6, 130, "color/a/130.tlx", &vp->sideComposedL}};
    vp->animateTransition = 0; // straight to each view's side angle
    for (const auto &r : rows) {
        SCOPED_TRACE(r.view);
        drawView(r.view, (int)cam);
        const BowlModel &o = bowlModelOf(vp, 1);
        ASSERT_EQ(o.sideAngle, r.angle);
        ASSERT_EQ(o.sideAnimating, 0);
        float q[12];
        ZarnSideQuad(vp, r.angle, q);
        // The view's viewport slides with the side angle: 130 none, 158 the whole overscan.
        const float *vs = vp->viewportSingle;
        const float swing = 1.0f - (float)(158 - r.angle) / 28.0f;
        const float port[4] = {(float)(int)(vs[0] - vs[2] * vp->sideOverscan * swing), vs[1],
                               (float)(int)(vs[2] * (1 + vp->sideOverscan)), vs[3]};
        // Column 2.5 of the picture: right of the bird's-eye view drawn over the side view's
        // left part, where both pictures are (nearly) opaque and bare of tyres and lamps.
        const int cols = cv::imread(files + ".tmp/sedan/" + r.picture, cv::IMREAD_UNCHANGED).cols;
        const cv::Point2f p = ndcIn(port, q[0] + (q[6] - q[0]) * 2.5f / (float)cols, (q[1] + q[4]) / 2);
        ASSERT_GT(p.x, vp->viewport2D[0] + vp->viewport2D[2]);
        EXPECT_NEAR(at(p).b, pictureBlue(r.picture), 2) << p;
        EXPECT_EQ(*r.composed, 1);
    }
}

TEST_F(CarRender, PlateOnTheOrbitPictureOnlyAtItsAngles)
{
    const Rgb plate{230, 120, 10};
    fill(vp->plateTexture, plate);
    vp->showPlate = 1;
    const struct {
        int angle, quad; // the plate quad looked at
        bool shown;
    } rows[] = {{24, 1, true}, {48, 1, true}, {72, 1, true}, {73, 1, false}, {120, 0, true}, {144, 0, true},
                {168, 0, true}, {169, 0, false}};
    for (const auto &r : rows) {
        BowlModel &o = bowlModelOf(vp, 1);
        o.angleIndex = o.angleTarget = r.angle;
        drawView(5, (int)cam);
        ASSERT_EQ(o.angleIndex, r.angle);
        const float *c = r.quad == 1 ? carPlateCordCur : carPlateCordCur + 12;
        const cv::Point2f p = project(vp->viewportSplit, (c[0] + c[9]) / 2, (c[1] + c[10]) / 2, (c[2] + c[11]) / 2);
        EXPECT_EQ(same(at(p), plate), r.shown) << r.angle << " at " << p;
    }
}

TEST_F(CarRender, DistanceWallsColouredByDistance)
{
    const Rgb red{250, 0, 0}, yellow{250, 250, 0}, green{0, 250, 0};
    fill(vp->radarWallTexture[2], red);
    fill(vp->radarWallTexture[1], yellow);
    fill(vp->radarWallTexture[0], green);
    vp->radarInputMode = 1;
    const struct {
        int distance;
        const Rgb *wall;
    } rows[] = {{33, &red}, {100, &yellow}, {150, &green}, {151, nullptr}, {0, nullptr}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.distance);
        // Front sensor 1, near the middle of the bumper: the upright wall seen from
        // above in perspective is a band reaching outward from its foot.
        vp->frontRadar[1] = r.distance;
        drawView(0, (int)cam);
        const float Ws = vp->vehicleWidth * vp->flatModel.flatScale[0];
        const float Ls = vp->vehicleLength * vp->flatModel.flatScale[1];
        const float A = 2 * std::atan(Ws / Ls), s = A / 4, a0 = (float)M_PI / 2 - A / 2;
        const float rad = Ls / 2 + (float)r.distance, a = a0 + s + s / 20, b = a0 + 2 * s - s / 20;
        const float px = rad * std::cos(a), py = rad * std::sin(a), qx = rad * std::cos(b), qy = rad * std::sin(b);
        const float h = std::hypot(px - qx, py - qy);
        const cv::Point2f p = project(vp->viewport2D, (px + qx) / 2, (py + qy) / 2, h / 2);
        ASSERT_TRUE(cv::Rect2f(vp->viewport2D[0], vp->viewport2D[1], vp->viewport2D[2], vp->viewport2D[3]).contains(p));
        const Rgb got = at(p);
        for (const Rgb *c : {&red, &yellow, &green})
            EXPECT_EQ(same(got, *c), c == r.wall) << got.r << "," << got.g << "," << got.b;
    }
}

TEST_F(CarRender, TyreIconsOnTheGroundOfTheOrbitView)
{
    const Rgb leak{200, 10, 10}, low{10, 200, 10}, high{10, 10, 200}, hot{200, 200, 10}, power{200, 10, 200},
        ok{10, 200, 200};
    fill(vp->leakTexture, leak);
    fill(vp->pressureLowTexture, low);
    fill(vp->pressureHighTexture, high);
    fill(vp->temperatureHighTexture, hot);
    fill(vp->powerLowTexture, power);
    fill(vp->tireOkTexture, ok);
    const Rgb *all[] = {&leak, &low, &high, &hot, &power, &ok};
    // Value pictures are never used here, even with a pressure and value pictures on.
    vp->tirePressureValue = 1;
    vp->tirePressure[0] = 230;
    const struct {
        int pressure, leakFlag, hotFlag, powerFlag, pressureOn;
        const Rgb *first, *second;
    } rows[] = {
        {1, 1, 0, 0, 0, &leak, nullptr}, {1, 0, 1, 0, 0, &low, nullptr}, {2, 0, 1, 0, 0, &high, nullptr},
        {0, 0, 1, 0, 0, &hot, nullptr},  {1, 1, 0, 1, 0, &leak, &power}, {0, 0, 0, 1, 1, &power, nullptr},
        {0, 0, 0, 0, 1, &ok, nullptr},   {0, 0, 0, 0, 0, nullptr, nullptr},
    };
    // Tyre 0 (front left): icons 33 wide from 5 outside the tyre's face, on the ground from the axle forward.
    const float *t = carTiresParamsCur;
    const float face = t[0] + t[3] / 2 + 5, y = t[1] + 16.5f, z = -90;
    for (const auto &r : rows) {
        SCOPED_TRACE(&r - rows);
        int32_t *s = vp->tireState;
        s[0] = r.pressure;
        s[4] = r.leakFlag;
        s[8] = r.hotFlag;
        s[12] = r.powerFlag;
        vp->tirePressureOn = r.pressureOn;
        drawView(5, (int)cam);
        const Rgb *want[2] = {r.first, r.second};
        for (int slot = 0; slot < 2; slot++) {
            const Rgb got = at(project(vp->viewportSplit, -face - 33.0f * (float)slot - 16.5f, y, z));
            for (const Rgb *c : all)
                EXPECT_EQ(same(got, *c), c == want[slot]) << "slot " << slot << ": " << got.r << "," << got.g << "," << got.b;
        }
    }
}

TEST_F(CarRender, SafeLinesInTheWideSideView)
{
    const Rgb safe{10, 200, 30};
    fill(vp->safeLineTexture, safe);
    vp->safeLineOn = 1;
    drawView(16, (int)cam);
    GetMatrix3D(); // the bird's-eye view drawn after it replaced the matrices
    const float W = (float)vp->vehicleWidth, L = (float)vp->vehicleLength;
    EXPECT_TRUE(same(at(project(vp->viewportSingle, -W / 2 - 6.5f, L / 2 - 59, -90)), safe));
    vp->safeLineOn = 0;
    drawView(16, (int)cam);
    GetMatrix3D();
    EXPECT_FALSE(same(at(project(vp->viewportSingle, -W / 2 - 6.5f, L / 2 - 59, -90)), safe));
}

TEST_F(CarRender, LogoWithoutACameraPictureAndTheSeparator)
{
    const Rgb logo{40, 90, 160}, line{220, 20, 220};
    fill(vp->logoTexture, logo);
    fill(vp->lineTexture, line);
    drawView(20, -1);
    const float *s = vp->viewportSplit;
    EXPECT_TRUE(same(at(ndcIn(s, 0, 0)), logo));
    EXPECT_TRUE(same(at(ndcIn(s, 0.9f, -0.9f)), logo));
    drawView(6, (int)cam);
    const float *b = vp->viewport2D;
    EXPECT_TRUE(same(at((int)(b[0] + b[2]) - 1, (int)(b[1] + b[3] / 2)), line));
}

TEST_F(CarRender, TyrePictureOrIconsBesideTheTyreInTheLeftSideView)
{
    const Rgb low{10, 200, 10}, ok{10, 200, 200}, value{200, 120, 40};
    fill(vp->pressureLowTexture, low);
    fill(vp->tireOkTexture, ok);
    fill(vp->tirePressureTexture[1], value);
    vp->tirePressureValue = 1;
    vp->tirePressureOn = 1;
    const struct {
        int pressure, lowFlag;
        const Rgb *shown;
    } rows[] = {
        {-1, 1, &low},     // never set: icons, not a value picture
        {-1, 0, nullptr},  // no flag: nothing, the all-good icon is for the orbit views
        {230, 1, &value},  // a pressure: its value picture (already made)
    };
    // Tyre 1 (rear left): 33 wide from 5 outside the tyre's face, upright in the rear axle's plane.
    const float *t = carTiresParamsCur;
    const float x = -(t[0] + t[3] / 2 + 5) - 16.5f, y = t[2];
    // The car picture, drawn over the tyre pictures, shrunk to a corner of the view.
    const float corner[4] = {0, 0, 2, 2};
    std::copy(corner, corner + 4, carCordCur[130]);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.pressure);
        vp->tirePressure[1] = r.pressure;
        vp->tireState[1] = r.lowFlag;
        vp->tirePressureLoaded[1] = 1;
        drawView(6, (int)cam);
        GetMatrix3D(); // the bird's-eye view drawn after it replaced the matrices
        const float *vs = vp->viewportSingle;
        const float port[4] = {vs[0], vs[1], (float)(int)(vs[2] * (1 + vp->sideOverscan)), vs[3]};
        const Rgb got = at(project(port, x, y, -80));
        for (const Rgb *c : {&low, &ok, &value})
            EXPECT_EQ(same(got, *c), c == r.shown) << got.r << "," << got.g << "," << got.b;
    }
}

} // namespace

namespace {

extern "C" jint Java_com_vondrel_zarn_ZARN_SetTirePressure(JNIEnv *, jobject, jintArray);

class TyrePictures : public CarRender {
protected:
    void tyres(int pressure0)
    {
        jint d[24] = {};
        for (int i = 0; i < 4; i++) {
            d[i] = i == 0 ? pressure0 : -1;
            d[4 + i] = 100;
        }
        jintArray a = env->NewIntArray(24);
        env->SetIntArrayRegion(a, 0, 24, d);
        ASSERT_EQ(Java_com_vondrel_zarn_ZARN_SetTirePressure(env, nullptr, a), 1);
        env->DeleteLocalRef(a);
    }
    std::string pressurePng() const { return files + "common/pressure/pressure.png"; }
};

TEST_F(TyrePictures, ValuePictureIsMadeAgainOnlyAfterANewValue)
{
    vp->tirePressureValue = 1;
    tyres(230);
    // Without the glyph strips nothing is drawn, and the next frame tries again.
    drawView(6, (int)cam);
    EXPECT_EQ(vp->tirePressureLoaded[0], 0);
    EXPECT_FALSE(std::filesystem::exists(pressurePng()));

    std::filesystem::create_directories(files + "common/pressure");
    cv::imwrite(files + "common/pressure/background.bin.png", cv::Mat(400, 640, CV_8UC4, cv::Scalar(9, 9, 9, 255)));
    cv::imwrite(files + "common/pressure/number.bin.png", cv::Mat(260, 1260, CV_8UC4, cv::Scalar(200, 0, 0, 255)));
    std::filesystem::rename(files + "common/pressure/background.bin.png", files + "common/pressure/background.bin");
    std::filesystem::rename(files + "common/pressure/number.bin.png", files + "common/pressure/number.bin");
    drawView(6, (int)cam);
    EXPECT_EQ(vp->tirePressureLoaded[0], 1);
    EXPECT_TRUE(std::filesystem::exists(pressurePng()));
    // Tyres without a pressure (-1) take icons, never a value picture.
    EXPECT_EQ(vp->tirePressureLoaded[1], 0);

    std::filesystem::remove(pressurePng());
    drawView(6, (int)cam);
    EXPECT_FALSE(std::filesystem::exists(pressurePng()));
    tyres(230); // the same value clears nothing
    drawView(6, (int)cam);
    EXPECT_FALSE(std::filesystem::exists(pressurePng()));
    tyres(231);
    EXPECT_EQ(vp->tirePressureLoaded[0], 0);
    drawView(6, (int)cam);
    EXPECT_TRUE(std::filesystem::exists(pressurePng()));
}

} // namespace
