// The camera draw calls on Mesa: which parts and quads each view shows, seen
// in the rendered pixels of a four-colour (or coordinate-coded) mosaic.
#include "egl_offscreen.h"
#include "surround/camera_video.h"
#include "surround/gl_matrix.h"
#include "surround/gl_programs.h"
#include "surround/luma_balance.h"
#include "surround/view_matrices.h"
#include "zarn_mesh/mesh_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace meshtest;

namespace {

using Rgb = std::array<int, 3>;

// Front red, rear green, left blue, right yellow.
const Rgb kCamColour[4] = {{{255, 0, 0}}, {{0, 255, 0}}, {{0, 0, 255}}, {{255, 255, 0}}};

// Builds a tightly packed RGBA mosaic with one plain colour per camera, which lets the tests read
// from a rendered pixel which camera it came from. The camera index is the column half plus twice
// the row half: at 2560 x 1440 the texel (1280, 0) belongs to camera 1 and (0, 720) to camera 2.
// Row 0 comes first in memory. A pixel holding a blend of two of these colours shows a seam, and
// channels that are zero here reveal any brightness offset that was added.
std::vector<unsigned char> fourColourMosaic(int W, int H)
{
    std::vector<unsigned char> m((size_t)W * H * 4);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const int cam = (x >= W / 2 ? 1 : 0) + (y >= H / 2 ? 2 : 0);
            unsigned char *px = &m[((size_t)y * W + x) * 4];
            for (int k = 0; k < 3; k++)
                px[k] = (unsigned char)kCamColour[cam][k];
            px[3] = 255;
        }
    return m;
}

// Maps x from -halfX to halfX and y from -halfY to halfY onto the screen; with halfX = 400, x =
// 200 lands at 0.5. Neither half may be zero. The tiny z factor keeps heights up to 10000 units
// inside the clip range, so tall bowl parts are not cut off.
void setOrtho(float *m, float halfX, float halfY)
{
    LoadIdentityMatrix4x4(m);
    m[0] = 1 / halfX;
    m[5] = 1 / halfY;
    m[10] = 0.0001f;
}

// Renders the meshes of a full model environment offscreen. SetUp works in a fixed order: the GL
// context comes first because the uploads, programs and texture need it, then the meshes are
// built, then uploaded, and then the programs are created. A test picks a view mode and a
// projection, clears, draws and reads the pixels back, either at one ground point through groundAt
// or as counts per camera colour.
class ZarnDraw : public ::testing::Test {
protected:
    void SetUp() override
    {
        gl = std::make_unique<EglOffscreen>(300, 400);
        ASSERT_TRUE(gl->ok()) << gl->error();
        env = std::make_unique<MeshEnv>();
        vp = env->vp();
        build();
        GenVbo();
        GetShaderValue();
        for (int m = 1; m <= kBowlModels; m++) {
            GetShaderValue3D(m);
            // With every scale at one, the tests can place their probes in the mesh's own ground
            // units.
            for (float &s : bowlModelOf(vp, m).carScale)
                s = 1;
        }
        for (float &s : vp->flatModel.flatScale)
            s = 1;
        ZarnCreatePrograms(vp);
        // Zero is GL's name for no program. A fatal failure in SetUp makes gtest skip the test
        // body, so no test draws with a missing program.
        ASSERT_NE(vp->prog360.program[kPartProgram], 0u);
        ASSERT_NE(vp->prog360.program[kSeamProgram], 0u);
        ASSERT_NE(vp->progSingle.program, 0u);
        std::vector<unsigned char> mosaic = fourColourMosaic(2560, 1440);
        vp->cameraTexture = gl->makeExternalTexture(mosaic.data(), 2560, 1440);
        ASSERT_NE(vp->cameraTexture, 0u);
        LoadIdentityMatrix4x4(vp->matView);
    }
    // Drops the environment while the GL context still exists; gl is destroyed later, along with
    // the fixture. vp came from env and must not be used after this.
    void TearDown() override { env.reset(); }

    void clear()
    {
        glViewport(0, 0, gl->width(), gl->height());
        // Black stands for nothing drawn: colourCounts skips pixels this dark, and the uncovered
        // car area is expected to keep it.
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    // Pixel at ground (x, y) for an orthographic top view of half sizes hx, hy.
    Rgb groundAt(const std::vector<unsigned char> &px, float x, float y, float hx, float hy) const
    {
        // On the 300 x 400 surface the ground origin falls on column 150 and row 200, and x = hx /
        // 2 on column 225. Rows count from the bottom, as glReadPixels delivers them, so larger y
        // means a higher row. Points must lie inside the half sizes: x = hx would already give
        // column 300, one past the row.
        const int col = (int)((x / hx * 0.5f + 0.5f) * (float)gl->width());
        const int row = (int)((y / hy * 0.5f + 0.5f) * (float)gl->height());
        const unsigned char *p = &px[((size_t)row * gl->width() + col) * 4];
        return {p[0], p[1], p[2]};
    }
    // Lit pixels of each camera colour (within 40 of it), and of anything else.
    std::array<int, 5> colourCounts(const std::vector<unsigned char> &px) const
    {
        std::array<int, 5> n{};
        for (size_t i = 0; i < px.size(); i += 4) {
            // A channel sum below 30 counts as background, so (10, 10, 9) is skipped.
            if (px[i] + px[i + 1] + px[i + 2] < 30)
                continue;
            // Slot 4 collects lit pixels that match no camera, such as a seam blend of (255, 128,
            // 0). The camera colours differ by 255 in at least one channel, so with a tolerance of
            // 40 a pixel can match only one of them.
            int which = 4;
            for (int c = 0; c < 4; c++)
                if (std::abs(px[i] - kCamColour[c][0]) < 40 && std::abs(px[i + 1] - kCamColour[c][1]) < 40 &&
                    std::abs(px[i + 2] - kCamColour[c][2]) < 40)
                    which = c;
            n[which]++;
        }
        return n;
    }
    // Gives the bowl model of a close-up view every part of the orbit bowl,
    // so that drawing more than the view's part would show.
    void lendOrbitMesh(int model) { bowlModelOf(vp, model).mesh = bowlModelOf(vp, 1).mesh; }

    std::unique_ptr<EglOffscreen> gl;
    std::unique_ptr<MeshEnv> env;
    ViewParam *vp = nullptr;
};

TEST_F(ZarnDraw, FlatMeshShowsEachCameraInItsRegionAndBlendsTheSeams)
{
    const float E = vp->flatModel.flatHalfLength, X = vp->flatModel.flatHalfWidth;
    setOrtho(vp->matProj, X, E);
    clear();
    DrawVideo2DVBO();
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    GLint current = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    // The draw call must leave no program bound behind it.
    EXPECT_EQ(current, 0);
    std::vector<unsigned char> px = gl->readPixels();
    // The probes are offset from these half sizes: ahead lies at y = 257.5 + 150 = 407.5 and left
    // at x = -90 - 60 = -150.
    const float hw = 90, hl = 257.5f;
    struct Probe {
        const char *where;
        float x, y;
        int cam; // -1: the uncovered car rectangle
    } probes[] = {
        {"ahead", 0, hl + 150, 0}, {"behind", 0, -hl - 150, 1}, {"left", -hw - 60, 0, 2},
        {"right", hw + 60, 0, 3},  {"car", 0, 0, -1},
    };
    for (const Probe &p : probes) {
        SCOPED_TRACE(p.where);
        Rgb c = groundAt(px, p.x, p.y, X, E);
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(c[k], p.cam < 0 ? 0 : kCamColour[p.cam][k], 8) << k;
    }
    // Front-right seam: red and yellow mixed, so red full and green between.
    Rgb fr = groundAt(px, hw + 40, hl + 40, X, E);
    // Red and yellow both have full red, so red stays at 255 whatever the mix. Green is 255 times
    // yellow's share, and the bounds 30 and 225 ask for a share between about 12 and 88 percent.
    EXPECT_GT(fr[0], 240);
    EXPECT_GT(fr[1], 30);
    EXPECT_LT(fr[1], 225);
    // Rear-left seam: green and blue mixed.
    Rgb rl = groundAt(px, -hw - 40, -hl - 40, X, E);
    // Neither green nor blue contains red, so any red here would come from a third camera.
    EXPECT_LT(rl[0], 16);
    EXPECT_GT(rl[1], 30);
    EXPECT_GT(rl[2], 30);
}

// Before the first upload a mesh has counts but no buffers: nothing is drawn.
TEST_F(ZarnDraw, MeshWithoutBuffersDrawsNothing)
{
    MeshSet &m = vp->flatModel.mesh;
    // Keeps the buffer names by value. They are put back at the end, because the zeros written
    // below would otherwise lose track of the uploaded buffers.
    const MeshSet uploaded = m;
    for (uint32_t &b : m.vertexBuffer)
        b = 0;
    setOrtho(vp->matProj, vp->flatModel.flatHalfWidth, vp->flatModel.flatHalfLength);
    clear();
    DrawVideo2DVBO();
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    std::array<int, 5> n = colourCounts(gl->readPixels());
    // Slot 4 is part of the sum, so blended or odd-coloured pixels would count as drawn too.
    EXPECT_EQ(n[0] + n[1] + n[2] + n[3] + n[4], 0);
    m = uploaded;
}

TEST_F(ZarnDraw, FlatMeshTakesTheBirdsEyeGlobalOffset)
{
    const float E = vp->flatModel.flatHalfLength, X = vp->flatModel.flatHalfWidth;
    setOrtho(vp->matProj, X, E);
    vp->lumaGlobal2D = 0.2f;
    vp->lumaGlobal = 0.5f; // the bowl views' offset plays no part here
    clear();
    DrawVideo2DVBO();
    Rgb c = groundAt(gl->readPixels(), 0, 257.5f + 150, X, E);
    // The front camera is pure red, so its green and blue show the offset alone: 0.2 * 255 = 51.
    // The bowl offset of 0.5 would have added about 128.
    EXPECT_NEAR(c[1], 51, 6);
    EXPECT_NEAR(c[2], 51, 6);
}

// Picture mode: a 2D picture on the picture-mode programs, balanced with the
// bowl views' per-camera offsets even in the bird's-eye view.
TEST_F(ZarnDraw, PictureModeDrawsAStillWithTheCameraOffsets)
{
    vp->pictureMode = 1;
    // The programs are created again because SetUp ran before picture mode was switched on.
    ZarnCreatePrograms(vp);
    ASSERT_NE(vp->prog360Pic.program[kPartProgram], 0u);
    ASSERT_NE(vp->prog360Pic.program[kSeamProgram], 0u);
    std::vector<unsigned char> mosaic = fourColourMosaic(2560, 1440);
    GLuint still = 0;
    glGenTextures(1, &still);
    glBindTexture(GL_TEXTURE_2D, still);
    // GL's default minifying filter reads mipmaps. Only level 0 is uploaded, so without this line
    // the texture would be incomplete and sample as black.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2560, 1440, 0, GL_RGBA, GL_UNSIGNED_BYTE, mosaic.data());
    vp->cameraTexture = still;
    vp->lumaOffset3D[0] = 0.2f;
    vp->lumaOffset2D[0] = 0.5f; // not used in picture mode
    const float E = vp->flatModel.flatHalfLength, X = vp->flatModel.flatHalfWidth;
    setOrtho(vp->matProj, X, E);
    clear();
    DrawVideo2DVBO();
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    std::vector<unsigned char> px = gl->readPixels();
    Rgb ahead = groundAt(px, 0, 257.5f + 150, X, E);
    EXPECT_NEAR(ahead[0], 255, 4);
    // 0.2 * 255 = 51 comes from the 3D offset of camera 0; the 2D offset of 0.5 would give about
    // 128. The left camera has no offset, so its green stays at 0 below.
    EXPECT_NEAR(ahead[1], 51, 6);
    Rgb left = groundAt(px, -150, 0, X, E);
    EXPECT_NEAR(left[1], 0, 6);
    EXPECT_NEAR(left[2], 255, 4);
    // The single view shows the still too.
    vp->viewMode = 4;
    clear();
    DrawVideoSingle();
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    px = gl->readPixels();
    // Rows are stored bottom first, so height - 2 is next to the top edge. Red there means that
    // the mosaic's first row appears at the top of the screen.
    const unsigned char *topLeft = &px[((size_t)(gl->height() - 2) * gl->width() + 1) * 4];
    EXPECT_GT(topLeft[0], 240);
    EXPECT_LT(topLeft[1], 16);
    glDeleteTextures(1, &still);
}

TEST_F(ZarnDraw, OrbitViewShowsEveryCamera)
{
    vp->viewMode = 5;
    const float R = bowlModelOf(vp, 1).bowlRadius * 1.5f;
    // Scaling the vertical half size by height / width, here 400 / 300, keeps one ground unit
    // equally long in both directions.
    setOrtho(vp->matProj, R, R * (float)gl->height() / (float)gl->width());
    clear();
    DrawVideo3DVBO();
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    std::array<int, 5> n = colourCounts(gl->readPixels());
    for (int c = 0; c < 4; c++)
        EXPECT_GT(n[c], 100) << c;
}

// View 5 leaves the upper dome out unless the full mesh is asked for; the
// other orbit views always draw it.
TEST_F(ZarnDraw, OnlyView5DrawsThePartialDome)
{
    const MeshSet &m = bowlModelOf(vp, 1).mesh;
    bool shorter = false;
    for (int p = 0; p < 8; p++)
        shorter |= m.partialIndexCount[p] < m.indexCount[p];
    // At least one part must have fewer indices in its partial form; otherwise both draws would be
    // the same and the comparison below would prove nothing.
    ASSERT_TRUE(shorter);
    const float R = bowlModelOf(vp, 1).bowlRadius * 1.5f;
    setOrtho(vp->matProj, R, R * (float)gl->height() / (float)gl->width());
    // Seen from the side, where the dome's height shows.
    RotateMatrix4x4(vp->matView, -90, 0);
    // Uses EXPECT because an ASSERT returns without a value, which a lambda returning int does not
    // allow. The count takes in all five slots, seam blends included.
    auto litPixels = [&](int view, int full) {
        vp->viewMode = view;
        vp->full3DMesh = full;
        clear();
        DrawVideo3DVBO();
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        int lit = 0;
        for (int v : colourCounts(gl->readPixels()))
            lit += v;
        return lit;
    };
    const int full = litPixels(5, 1);
    EXPECT_LT(litPixels(5, 0), full);
    // View 6 with the flag off must light exactly as many pixels as view 5 with it on, so the flag
    // has no effect there.
    EXPECT_EQ(litPixels(6, 0), full);
}

// Each close-up view shows its own camera's part and no seam.
TEST_F(ZarnDraw, CloseUpViewsDrawOnlyTheirCamerasPart)
{
    const struct {
        int view, model, cam;
    } cases[] = {{8, 2, 0}, {28, 2, 0}, {9, 3, 1}, {29, 3, 1}, {16, 4, 2}, {40, 4, 2}, {17, 5, 3}, {41, 5, 3}};
    // The close-up models borrow the orbit mesh, so the projection has to cover the radius of
    // model 1 and not their own.
    const float R = bowlModelOf(vp, 1).bowlRadius * 1.5f;
    setOrtho(vp->matProj, R, R * (float)gl->height() / (float)gl->width());
    for (int model = 2; model <= 5; model++)
        lendOrbitMesh(model);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.view);
        EXPECT_EQ(bowlModelOfView(c.view), c.model);
        vp->viewMode = c.view;
        clear();
        DrawVideo3DVBO();
        ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        std::array<int, 5> n = colourCounts(gl->readPixels());
        // The loop runs to slot 4, so a single blended seam pixel fails the test just as another
        // camera's colour would.
        for (int k = 0; k < 5; k++)
            if (k == c.cam) {
                EXPECT_GT(n[k], 100);
            } else {
                EXPECT_EQ(n[k], 0) << k;
            }
    }
}

TEST_F(ZarnDraw, RearViewDrawsOnItsOwnOnePartModel)
{
    vp->viewMode = 9;
    // Nothing is lent to model 3 here, so its own mesh and its own radius are used.
    const float R = bowlModelOf(vp, 3).bowlRadius * 1.5f;
    setOrtho(vp->matProj, R, R * (float)gl->height() / (float)gl->width());
    clear();
    DrawVideo3DVBO();
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    std::array<int, 5> n = colourCounts(gl->readPixels());
    EXPECT_GT(n[1], 100);
    EXPECT_EQ(n[0] + n[2] + n[3], 0);
}

TEST_F(ZarnDraw, MirroredSideViewsSwapTheScreenSide)
{
    const float R = bowlModelOf(vp, 1).bowlRadius * 1.5f;
    setOrtho(vp->matProj, R, R * (float)gl->height() / (float)gl->width());
    lendOrbitMesh(5);
    // Counts yellow pixels, the right camera's colour, in each half of the screen. Views 17 and 35
    // are drawn with the same projection, so only the mirroring can move them to the other side.
    auto yellowSide = [&](int view) {
        vp->viewMode = view;
        clear();
        DrawVideo3DVBO();
        std::vector<unsigned char> px = gl->readPixels();
        int left = 0, right = 0;
        for (int row = 0; row < gl->height(); row++)
            for (int col = 0; col < gl->width(); col++) {
                const unsigned char *p = &px[((size_t)row * gl->width() + col) * 4];
                if (p[0] > 200 && p[1] > 200 && p[2] < 60)
                    (col < gl->width() / 2 ? left : right)++;
            }
        return std::array<int, 2>{left, right};
    };
    std::array<int, 2> plain = yellowSide(17), mirrored = yellowSide(35);
    EXPECT_GT(plain[1], 100);
    // The other half must be empty, not just darker, so a part that reached across the middle
    // would fail.
    EXPECT_EQ(plain[0], 0);
    EXPECT_GT(mirrored[0], 100);
    EXPECT_EQ(mirrored[1], 0);
}

// The bowl parts take the per-camera offsets only in the orbit views; the
// close-ups get none.
TEST_F(ZarnDraw, CameraOffsetsReachTheOrbitViewsOnly)
{
    const float R = bowlModelOf(vp, 1).bowlRadius * 1.5f;
    setOrtho(vp->matProj, R, R * (float)gl->height() / (float)gl->width());
    // Gives view 9 the same rear part that the orbit views draw, so one ground point can be probed
    // in both.
    lendOrbitMesh(3);
    vp->lumaOffset3D[1] = 0.2f; // rear
    vp->lumaGlobal = 0.1f;
    // A ground point far behind the car, in the rear part.
    const float y = -(float)bowlModelOf(vp, 1).meshCarLength / 2 - 150;
    const float hy = R * (float)gl->height() / (float)gl->width();
    const struct {
        int view;
        int redBlue;
    } cases[] = {{6, 77}, {9, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.view);
        vp->viewMode = c.view;
        clear();
        DrawVideo3DVBO();
        Rgb px = groundAt(gl->readPixels(), 0, y, R, hy);
        EXPECT_NEAR(px[1], 255, 4);
        EXPECT_NEAR(px[0], c.redBlue, 6);
        EXPECT_NEAR(px[2], c.redBlue, 6);
    }
}

// Single-camera quads on a mosaic whose texels encode their own position:
// red = column, green = row of a 256 x 256 picture.
class ZarnDrawSingle : public ::testing::Test {
protected:
    // With 256 columns and rows each index fits one byte exactly, so a rendered red or green value
    // reads directly as a texel position.
    static constexpr int kSide = 256;
    static constexpr int kView = 64;
    void SetUp() override
    {
        gl = std::make_unique<EglOffscreen>(kView, kView);
        ASSERT_TRUE(gl->ok()) << gl->error();
        vp = std::make_unique<ViewParam>();
        pViewParam = vp.get();
        ZarnCreatePrograms(vp.get());
        ASSERT_NE(vp->progSingle.program, 0u);
        std::vector<unsigned char> m((size_t)kSide * kSide * 4);
        for (int y = 0; y < kSide; y++)
            for (int x = 0; x < kSide; x++) {
                unsigned char *p = &m[((size_t)y * kSide + x) * 4];
                // Blue stays 0 in every texel while the background is cleared to full blue, so a
                // drawn pixel can be told from an untouched one.
                p[0] = (unsigned char)x, p[1] = (unsigned char)y, p[2] = 0, p[3] = 255;
            }
        vp->cameraTexture = gl->makeExternalTexture(m.data(), kSide, kSide);
        ASSERT_NE(vp->cameraTexture, 0u);
        const float rects[4][4] = {{0.1f, 0.2f, 0.6f, 0.5f}, {0.2f, 0.1f, 0.5f, 0.7f}, {0, 0, 1, 1}, {0.3f, 0.3f, 0.4f, 0.4f}};
        std::copy(rects[0], rects[0] + 4, vp->srcRectFront);
        std::copy(rects[1], rects[1] + 4, vp->srcRectRear);
        std::copy(rects[2], rects[2] + 4, vp->srcRectLeft);
        std::copy(rects[3], rects[3] + 4, vp->srcRectRight);
        // Must follow the source rectangles, from which the quads of the four camera views are
        // built. The loop below then fills quads 4 to 11 by hand.
        buildSingleView();
        // Even entries are u, odd ones v, and the second half of each quad lies 0.3 further right.
        // Quad 4 spans u from 0.16 to 0.46 at v = 0.62, quad 11 from 0.44 to 0.74 at v = 0.83. All
        // stay inside the picture and differ from one another, so a wrong quad shows.
        for (int q = 4; q < 12; q++)
            for (int k = 0; k < 8; k++)
                vp->viewQuads[q][k] = k % 2 ? 0.5f + 0.03f * (float)q : 0.04f * (float)q + (k >= 4 ? 0.3f : 0);
    }
    // Clears the global before vp frees the object it points to.
    void TearDown() override { pViewParam = nullptr; }

    void clear()
    {
        glViewport(0, 0, kView, kView);
        glClearColor(0, 0, 1, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    // The four screen corners show the quad's four (u, v) pairs in strip order.
    void expectQuad(const float *q, float luma = 0)
    {
        ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        std::vector<unsigned char> px = gl->readPixels();
        // Triangle strip order: bottom left, top left, bottom right, top right. Pair i of the quad
        // belongs to corner i.
        const int corner[4][2] = {{0, 0}, {0, kView - 1}, {kView - 1, 0}, {kView - 1, kView - 1}}; // col, row
        for (int i = 0; i < 4; i++) {
            SCOPED_TRACE(i);
            // Interpolated coordinate at the corner pixel's centre.
            const float fx = ((float)corner[i][0] + 0.5f) / kView, fy = ((float)corner[i][1] + 0.5f) / kView;
            // Blends the four pairs at the pixel's centre; k = 0 gives u and k = 1 gives v. In
            // column 0, fx is 0.5 / 64, about 0.008, so the result lies just inside the corner
            // value. Each quad used here is a parallelogram, for which the two triangles of the
            // strip interpolate exactly like this.
            auto lerp = [&](int k) {
                const float bottom = q[k] + (q[4 + k] - q[k]) * fx;
                const float top = q[2 + k] + (q[6 + k] - q[2 + k]) * fx;
                return bottom + (top - bottom) * fy;
            };
            // The centre of texel i lies at (i + 0.5) / 256, so linear filtering reads the value c
            // * 256 - 0.5: c = 0.5 gives 127.5. At the borders it stays at 0 or 255. The offset is
            // added after sampling, 63.75 for a luma of 0.25.
            auto texel = [&](float c) { return std::clamp(c * kSide - 0.5f, 0.0f, (float)kSide - 1) + luma * 255; };
            const unsigned char *p = &px[((size_t)corner[i][1] * kView + corner[i][0]) * 4];
            EXPECT_NEAR(p[0], std::min(255.0f, texel(lerp(0))), 3);
            EXPECT_NEAR(p[1], std::min(255.0f, texel(lerp(1))), 3);
            // The texels carry no blue, so only the offset remains; an undrawn corner would still
            // show 255.
            EXPECT_NEAR(p[2], std::min(255.0f, luma * 255), 3);
        }
    }

    std::unique_ptr<EglOffscreen> gl;
    std::unique_ptr<ViewParam> vp;
};

TEST_F(ZarnDrawSingle, CameraViewsShowTheirQuadOthersTheWholeMosaic)
{
    for (int view = 0; view < 4; view++) {
        SCOPED_TRACE(view);
        vp->viewMode = view;
        clear();
        DrawVideoSingle();
        expectQuad(vp->viewQuads[view]);
    }
    // v is 1 at the two bottom corners, so the last mosaic row appears at the bottom of the
    // screen.
    static const float kWhole[8] = {0, 1, 0, 0, 1, 1, 1, 0};
    vp->viewMode = 4;
    clear();
    DrawVideoSingle();
    expectQuad(kWhole);
}

TEST_F(ZarnDrawSingle, Single2ShowsTheWholeQuadrantOrTheNarrowQuad)
{
    // The second row runs u from 1 down to 0.5, so the rear quadrant appears mirrored, while the
    // other three run from left to right.
    static const float kQuadrant[4][8] = {
        {0, 0.5f, 0, 0, 0.5f, 0.5f, 0.5f, 0},
        {1, 0.5f, 1, 0, 0.5f, 0.5f, 0.5f, 0},
        {0, 1, 0, 0.5f, 0.5f, 1, 0.5f, 0.5f},
        {0.5f, 1, 0.5f, 0.5f, 1, 1, 1, 0.5f},
    };
    // A view that is not one of the four cameras, so the requested quad number decides what is
    // drawn.
    vp->viewMode = 10;
    for (int q = 0; q < 12; q++) {
        SCOPED_TRACE(q);
        clear();
        DrawVideoSingle2(q);
        expectQuad(q < 4 ? kQuadrant[q] : vp->viewQuads[q]);
    }
    // A camera view shows its own quad whatever is asked.
    vp->viewMode = 2;
    clear();
    // Quad 0 is asked for, but view 2 must still show quad 2.
    DrawVideoSingle2(0);
    expectQuad(vp->viewQuads[2]);
}

TEST_F(ZarnDrawSingle, Single2OutsideTheQuadsDrawsNothing)
{
    vp->viewMode = 10;
    // Valid numbers run from 0 to 11, so -1 and 12 test both borders and 1000 a value far beyond
    // the array.
    for (int q : {-1, 12, 1000}) {
        clear();
        DrawVideoSingle2(q);
        ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        std::vector<unsigned char> px = gl->readPixels();
        // The pixel keeps the clear colour, red 0 and blue 255; a drawn one would have no blue.
        EXPECT_EQ(px[0], 0);
        EXPECT_EQ(px[2], 255);
    }
}

TEST_F(ZarnDrawSingle, GlobalOffsetBrightensTheSingleView)
{
    vp->viewMode = 0;
    vp->lumaGlobal = 0.25f;
    clear();
    DrawVideoSingle();
    // Each channel rises by 0.25 * 255 = 63.75, and expectQuad caps the sum at 255 where it would
    // overflow.
    expectQuad(vp->viewQuads[0], 0.25f);
}

} // namespace
