/*
 * Takes the meshes through a real off-screen GL context, from upload to drawn pixels to the
 * engine's set-up. build() leaves arrays in memory; GenVbo or updateVbo then moves them into
 * buffers and frees them, and expectUploaded checks both halves of that. One test draws the flat
 * mesh from a coloured camera mosaic and samples pixels. The MeshInit tests run ZarnInit on a
 * fresh folder, on existing caches, on a cache from a wider car, and after writers were killed in
 * mid-write. Each needs its MeshEnv before the engine call, as that provides pViewParam and the
 * folders.
 */
#include "egl_offscreen.h"
#include "mesh_fixture.h"
#include "platform/android_log.h"
#include "surround/engine_setup.h"
#include "surround/gl_programs.h"
#include "surround/luma_balance.h"
#include "surround/stored_file.h"

#include <GLES2/gl2ext.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace meshtest;

namespace {

// One GL buffer with the target it is bound to and the byte size its upload should have: four
// bytes per float, two per index.
struct BufferRef {
    uint32_t name;
    GLenum target;
    int bytes;
};

// Every buffer of every model with the size its upload must have.
std::vector<BufferRef> allBuffers(ViewParam *vp)
{
    // The order is fixed, so two lists taken at different times can be compared entry by entry, as
    // RebuildsReuseTheBuffers does.
    std::vector<BufferRef> out;
    for (MeshSet *m : {&vp->flatModel.mesh, &bowlModelOf(vp, 1).mesh}) {
        for (int p = 0; p < 8; p++) {
            out.push_back({m->vertexBuffer[p], GL_ARRAY_BUFFER, m->vertexCount[p] * 4});
            out.push_back({m->indexBuffer[p], GL_ELEMENT_ARRAY_BUFFER, m->indexCount[p] * 2});
        }
        for (int s = 0; s < 12; s++)
            out.push_back({m->texCoordBuffer[s], GL_ARRAY_BUFFER, m->texCoordCount[partOfSlot(s)] * 4});
    }
    for (int model = 2; model <= 5; model++) {
        MeshSet &m = bowlModelOf(vp, model).mesh;
        const int p = model - 2;
        out.push_back({m.vertexBuffer[p], GL_ARRAY_BUFFER, m.vertexCount[p] * 4});
        out.push_back({m.indexBuffer[p], GL_ELEMENT_ARRAY_BUFFER, m.indexCount[p] * 2});
        out.push_back({m.texCoordBuffer[p], GL_ARRAY_BUFFER, m.texCoordCount[p] * 4});
    }
    return out;
}

void expectUploaded(ViewParam *vp)
{
    std::vector<BufferRef> bufs = allBuffers(vp);
    // Two full models have 8 vertex, 8 index and 12 texture buffers each, 56 in all; the four
    // one-part models add 3 each, giving 68.
    ASSERT_EQ(bufs.size(), 68u);
    std::set<uint32_t> names;
    for (const BufferRef &b : bufs) {
        ASSERT_NE(b.name, 0u);
        names.insert(b.name);
        // GL reports a buffer's size through its binding point, so each one is bound for the query
        // and released again.
        glBindBuffer(b.target, b.name);
        GLint size = 0;
        glGetBufferParameteriv(b.target, GL_BUFFER_SIZE, &size);
        glBindBuffer(b.target, 0);
        EXPECT_EQ(size, b.bytes) << b.name;
        EXPECT_GT(b.bytes, 0);
    }
    // A set drops duplicates, so 68 distinct names prove that no two meshes share a buffer.
    EXPECT_EQ(names.size(), 68u);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    // The arrays in memory must be gone after the upload; a pointer left here would be taken for a
    // mesh still waiting to be uploaded.
    for (int m = 0; m <= 5; m++) {
        const MeshSet &s = meshSetOf(vp, m);
        for (int p = 0; p < 8; p++) {
            EXPECT_EQ(s.vertices[p], nullptr);
            EXPECT_EQ(s.indices[p], nullptr);
        }
        for (int t = 0; t < 12; t++)
            EXPECT_EQ(s.texCoords[t], nullptr);
    }
}

class MeshGl : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The context has to exist before any GL call in a test. It is a member, so it also
        // outlives the MeshEnv local to the test body.
        gl = std::make_unique<EglOffscreen>(400, 600);
        ASSERT_TRUE(gl->ok()) << gl->error();
    }
    std::unique_ptr<EglOffscreen> gl;
};

TEST_F(MeshGl, EveryMeshIsUploadedAndItsCpuCopyFreed)
{
    MeshEnv env;
    build();
    GenVbo();
    expectUploaded(env.vp());
}

TEST_F(MeshGl, RebuildsReuseTheBuffers)
{
    MeshEnv env;
    build();
    GenVbo();
    std::vector<BufferRef> before = allBuffers(env.vp());
    // Two rebuilds before the next frame, then its upload.
    removeMeshCaches();
    build();
    removeMeshCaches();
    build();
    updateVbo();
    expectUploaded(env.vp());
    GenVbo(); // a second call makes no new names
    std::vector<BufferRef> after = allBuffers(env.vp());
    // Equal names mean that the rebuild refilled the existing buffers. New names would leave the
    // old ones allocated on the GPU.
    for (size_t i = 0; i < before.size(); i++)
        EXPECT_EQ(after[i].name, before[i].name);
    // Nothing left to upload: the buffers keep their contents.
    updateVbo();
    expectUploaded(env.vp());
}

// Draws the flat model's eight parts with the camera-mesh programs, seen
// from above: x from -Xe to Xe and y from -E to E fill the viewport.
void drawFlat(ViewParam *vp, GLuint cameraTexture, float E)
{
    const FlatModel &f = vp->flatModel;
    const MeshSet &m = f.mesh;
    float view[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Scales x by 1 / half width and y by 1 / E, which maps the ground rectangle to -1..1 on both
    // axes. The matrix is diagonal, so row or column order makes no difference.
    float proj[16] = {1 / f.flatHalfWidth, 0, 0, 0, 0, 1 / E, 0, 0, 0, 0, 0.001f, 0, 0, 0, 0, 1};
    const float luma[5] = {0, 0, 0, 0, 0};
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_EXTERNAL_OES, cameraTexture);
    for (int part = 0; part < 8; part++) {
        // Parts 0 to 3 show one camera each; parts 4 to 7 are seams, whose program takes a second
        // set of texture coordinates.
        const int which = part < 4 ? kPartProgram : kSeamProgram;
        const Program360 &p = vp->prog360;
        glUseProgram(p.program[which]);
        glUniformMatrix4fv(p.u_matView[which], 1, GL_FALSE, view);
        glUniformMatrix4fv(p.u_matProj[which], 1, GL_FALSE, proj);
        glUniform1fv(p.lumaArray[which], 5, luma);
        glUniform1i(p.bPicture[which], 0);
        glUniform1i(p.part_index[which], part);
        glUniform1i(p.bMirrorFlag[which], 0);
        glUniform1i(p.texture1_Ext[which], 0);
        // The two programs may place their attributes at different locations, so arrays enabled
        // for the previous part are switched off before this part enables its own.
        for (GLuint a = 0; a < 8; a++)
            glDisableVertexAttribArray(a);
        // An attribute pointer refers to the buffer bound at the time of the call, so every bind
        // must come directly before its glVertexAttribPointer.
        glBindBuffer(GL_ARRAY_BUFFER, m.vertexBuffer[part]);
        glEnableVertexAttribArray((GLuint)p.a_vPosition[which]);
        glVertexAttribPointer((GLuint)p.a_vPosition[which], 3, GL_FLOAT, GL_FALSE, 0, nullptr);
        const int slot = firstSlotOf(part);
        glBindBuffer(GL_ARRAY_BUFFER, m.texCoordBuffer[slot]);
        glEnableVertexAttribArray((GLuint)p.a_vTexCoord1[which]);
        glVertexAttribPointer((GLuint)p.a_vTexCoord1[which], 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        if (which == kSeamProgram) {
            glUniform1fv(p.mergeArray[which], 46, f.mergeArray);
            // Both samplers use unit 0, as one mosaic holds all four pictures; the two cameras of
            // a seam differ only in texture coordinates, taken from neighbouring slots.
            glUniform1i(p.texture2_Ext[which], 0);
            glBindBuffer(GL_ARRAY_BUFFER, m.texCoordBuffer[slot + 1]);
            glEnableVertexAttribArray((GLuint)p.a_vTexCoord2[which]);
            glVertexAttribPointer((GLuint)p.a_vTexCoord2[which], 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        }
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m.indexBuffer[part]);
        // The count is in indices, as the mesh stores it, not in triangles.
        glDrawElements(GL_TRIANGLES, m.indexCount[part], GL_UNSIGNED_SHORT, nullptr);
    }
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    glUseProgram(0);
}

TEST_F(MeshGl, FlatMeshShowsEachCameraInItsOwnRegion)
{
    MeshEnv env;
    ViewParam *vp = env.vp();
    build();
    GenVbo();
    GetShaderValue();
    ZarnCreatePrograms(vp);
    ASSERT_NE(vp->prog360.program[kPartProgram], 0u);
    ASSERT_NE(vp->prog360.program[kSeamProgram], 0u);

    // The camera mosaic: front red, rear green, left blue, right yellow.
    const int W = 2560, H = 1440;
    const unsigned char colour[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};
    std::vector<unsigned char> mosaic((size_t)W * H * 4);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            // Left or right half adds 0 or 1, upper or lower half 0 or 2. Pixel (2000, 900) gives
            // 1 + 2 = 3, the yellow camera.
            const int cam = (x >= W / 2 ? 1 : 0) + (y >= H / 2 ? 2 : 0);
            unsigned char *px = &mosaic[((size_t)y * W + x) * 4];
            px[0] = colour[cam][0], px[1] = colour[cam][1], px[2] = colour[cam][2], px[3] = 255;
        }
    GLuint tex = gl->makeExternalTexture(mosaic.data(), W, H);
    ASSERT_NE(tex, 0u);

    glViewport(0, 0, gl->width(), gl->height());
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    const float E = vp->flatModel.flatHalfLength;
    drawFlat(vp, tex, E);
    ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    std::vector<unsigned char> px = gl->readPixels();
    // Optional picture for looking at a failure. The Mat wraps px without copying, and the
    // conversion writes to a separate image, so the probes below still read the original pixels.
    // The flip is needed because GL returns the bottom row first.
    if (const char *dump = getenv("ZARN_MESH_DUMP")) {
        cv::Mat img(gl->height(), gl->width(), CV_8UC4, px.data()), out;
        cv::cvtColor(img, out, cv::COLOR_RGBA2BGR);
        cv::flip(out, out, 0);
        cv::imwrite(dump, out);
    }

    // Ground position to pixel, the inverse of drawFlat's projection. With E = 577.8 and 600 rows,
    // y = 407.5 gives 0.8526 * 600, row 511. A point exactly at the edge would fall one row or
    // column past the image, so probes must stay inside it.
    auto at = [&](float x, float y) {
        int col = (int)((x / vp->flatModel.flatHalfWidth * 0.5f + 0.5f) * (float)gl->width());
        int row = (int)((y / E * 0.5f + 0.5f) * (float)gl->height());
        const unsigned char *p = &px[((size_t)row * gl->width() + col) * 4];
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    // Half size of the hole left for the car, after the fixture's margins: (190 - 10) / 2 and (523
    // - 8) / 2. The probes are offset from these edges.
    const float hw = 90, hl = 257.5f;
    struct Probe {
        const char *where;
        float x, y;
        int cam; // -1: the uncovered car rectangle
    } probes[] = {
        {"ahead", 0, hl + 150, 0},    {"far ahead", 0, E - 20, 0},  {"behind", 0, -hl - 150, 1},
        {"far behind", 40, -E + 20, 1}, {"left", -hw - 60, 0, 2},   {"far left", -hw - 140, -100, 2},
        {"right", hw + 60, 0, 3},     {"far right", hw + 140, 100, 3}, {"car", 0, 0, -1},
    };
    for (const Probe &p : probes) {
        SCOPED_TRACE(p.where);
        std::array<int, 3> c = at(p.x, p.y);
        // Where no part is drawn the black clear colour must remain. Elsewhere the pure camera
        // colour is expected, with a little room for filtering and rounding.
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(c[k], p.cam < 0 ? 0 : colour[p.cam][k], 8) << k;
    }
    // Seams blend their two cameras: the front-right one red with yellow.
    std::array<int, 3> seam = at(hw + 40, hl + 40);
    // Red and yellow both have full red and no blue, so this holds for any blend of the two; green
    // depends on the weights and is left unchecked.
    EXPECT_GT(seam[0], 240);
    EXPECT_LT(seam[2], 16);
    std::array<int, 3> rearLeft = at(-hw - 40, -hl - 40);
    EXPECT_LT(rearLeft[0], 16);
    // Green and blue weights should add up to one, so the sum of the two channels stays near 255
    // wherever the blend stands.
    EXPECT_GT(rearLeft[1] + rearLeft[2], 240);
}

// The engine set-up: first start builds and uploads, a second start reads.
class MeshInit : public MeshGl {
protected:
    // Prepares what ZarnInit reads at start: the camera parameters have to be on disk, and the
    // folder for them has to exist, before it is called.
    void startEngine(MeshEnv &env)
    {
        ViewParam *vp = env.vp();
        vp->lumaMode = 1;
        vp->screenPreset = 0;
        std::filesystem::create_directories(std::filesystem::path(getenv("HU_ROOT")) / "sdcard/zarn");
        saveCarCameras();
        ZarnInit(1024, 600);
    }
};

std::vector<std::string> gLines;
void hook(int, const char *tag, const char *text)
{
    if (std::string(tag) == "VONDREL")
        gLines.push_back(text);
}
int count(const char *prefix)
{
    int n = 0;
    for (const std::string &s : gLines)
        n += s.rfind(prefix, 0) == 0;
    return n;
}

TEST_F(MeshInit, FirstStartBuildsSecondStartReads)
{
    MeshEnv env;
    gLines.clear();
    plat_log_set_hook(hook);
    startEngine(env);
    EXPECT_EQ(count("build time 2d:"), 1);
    // The full bowl and the front and rear models. The narrow sides log under "3d left" and "3d
    // right" and are not included.
    EXPECT_EQ(count("build time:"), 3);
    EXPECT_EQ(env.vp()->vboRebuild, 0);
    expectUploaded(env.vp());
    for (const MeshCache &c : kMeshCaches)
        EXPECT_TRUE(std::filesystem::exists(env.cacheFile(c.name))) << c.name;
    // The seam rectangles were taken before the upload.
    EXPECT_GT(env.vp()->lumaRect[3][2], 0);
    // Rectangle 3 belongs to camera 3, whose picture is in the right half of the mosaic, so its
    // left edge is at 1280 or more.
    EXPECT_GE(env.vp()->lumaRect[3][0], 1280);

    freeAllMeshes(env.vp());
    gLines.clear();
    // Runs on the same view parameters, so buffer names exist already and the caches of the first
    // start are in place.
    ZarnInit(1024, 600);
    plat_log_set_hook(nullptr);
    EXPECT_EQ(count("build time"), 0);
    EXPECT_EQ(count("3d "), 0);
    EXPECT_EQ(count("read time 2d:"), 1);
    EXPECT_EQ(count("read time:"), 5);
    EXPECT_EQ(env.vp()->vboRebuild, 0);
    expectUploaded(env.vp());
}

TEST_F(MeshInit, CacheOfAWiderCarIsRebuiltAndUploadedByTheFirstFrame)
{
    std::vector<uint8_t> wide;
    {
        // The inner block ends this environment before the next begins; its destructor clears
        // pViewParam, which the later MeshEnv then sets again.
        MeshEnv other(0, 220);
        build();
        std::ifstream f(other.cacheFile("/common/data2d.bin"), std::ios::binary);
        wide.assign(std::istreambuf_iterator<char>(f), {});
    }
    MeshEnv env;
    std::filesystem::create_directories(env.files() + "common");
    {
        std::ofstream f(env.cacheFile("/common/data2d.bin"), std::ios::binary);
        f.write((const char *)wide.data(), (std::streamsize)wide.size());
    }
    gLines.clear();
    plat_log_set_hook(hook);
    startEngine(env);
    plat_log_set_hook(nullptr);
    EXPECT_EQ(count("------need rebuild1!"), 1);
    EXPECT_EQ(env.vp()->flatCacheStale, 1);
    // The rebuilt arrays wait in memory for the next updateVbo, while the buffers still hold the
    // stale mesh that was uploaded during set-up.
    EXPECT_EQ(env.vp()->vboRebuild, 1);
    // Read, uploaded, deleted and built again for the 190 cm car.
    EXPECT_EQ(count("read time 2d:"), 1);
    EXPECT_EQ(count("build time 2d:"), 1);
    EXPECT_NE(env.vp()->flatModel.mesh.vertices[3], nullptr);
    // The right part starts at (190 - 10) / 2 = 90. A mesh still built for the 220 cm car would
    // give 105.
    EXPECT_FLOAT_EQ(env.vp()->flatModel.mesh.vertices[3][0], 90.0f);
    updateVbo();
    expectUploaded(env.vp());
}

// lstat does not follow links, so a symbolic link counts as not regular even if it points to a
// proper file.
bool isRegularFile(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One writer of stored files, rewriting them until it is killed.
struct Rewriter {
    const char *what;
    std::vector<std::string> files;
    // Never returns; it runs in a forked child that ends by being killed. A plain function pointer
    // takes no captures, so the loops declare their own data.
    void (*loop)();
};

TEST_F(MeshInit, TemporariesOfKilledRewritesGoAtTheNextInit)
{
    MeshEnv env;
    startEngine(env);
    ASSERT_EQ(ZarnWriteConfig(), 1);
    const std::string root = getenv("HU_ROOT");
    // saveParams keeps three copies, and a kill can strike while any of them is being written.
    const std::vector<std::string> params = {env.files() + "/common/params.bin", root + "/sdcard/zarn/params.bin",
                                             root + "/sdcard/.zarn/params.bin"};
    std::vector<std::string> caches;
    for (const MeshCache &c : kMeshCaches)
        caches.push_back(env.cacheFile(c.name));
    const Rewriter writers[] = {
        {"params.bin", params, [] {
             int calib[10] = {523, 190, 57, 85, 0, 0, 0, 0, 0, 0};
             for (;;)
                 saveParams(calib);
         }},
        {"config.bin", {env.files() + "common/config.bin"}, [] {
             for (;;)
                 ZarnWriteConfig();
         }},
        {"mesh caches", caches, [] {
             for (;;) {
                 // Removing one file makes build() write that file again on every round while it
                 // reads the other five.
                 removeMeshCache("/common/dataF.bin");
                 build();
             }
         }},
    };

    // The cache writer is killed while it writes dataF.bin again; the copy
    // an earlier start left is put back, so that the next Init reads it
    // rather than rewriting it over the same temporary.
    std::vector<uint8_t> front;
    {
        std::ifstream f(env.cacheFile("/common/dataF.bin"), std::ios::binary);
        front.assign(std::istreambuf_iterator<char>(f), {});
        ASSERT_FALSE(front.empty());
    }

    constexpr int kKills = 20;
    // Bounds the polling, so a writer that never shows a temporary can't hang the test.
    constexpr long kScansPerKill = 2000000;
    for (const Rewriter &w : writers) {
        auto leftovers = [&] {
            int n = 0;
            for (const std::string &f : w.files)
                n += isRegularFile(rewriteTempPath(f));
            return n;
        };
        // A temporary that was seen may still be renamed before the kill arrives. The outer loop
        // therefore looks again after each child has ended and tries up to 20 times.
        for (int k = 0; k < kKills && leftovers() == 0; k++) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0)
                w.loop();
            // Killed the moment a temporary is seen, as a power cut would.
            for (long s = 0; s < kScansPerKill && leftovers() == 0; s++) {
            }
            kill(pid, SIGKILL);
            // Waits until the child is really gone, so that no writer is still changing files when
            // the leftovers are counted or the engine starts.
            waitpid(pid, nullptr, 0);
        }
        // The kills depend on timing, so a temporary is planted if none was caught; otherwise the
        // checks after ZarnInit would have nothing to prove for this writer.
        if (leftovers() == 0) {
            std::fprintf(stderr, "note: no kill of the %s writer landed before its rename; one is planted\n", w.what);
            std::ofstream(rewriteTempPath(w.files[0]), std::ios::binary) << "torn";
        }
    }

    if (!std::filesystem::exists(env.cacheFile("/common/dataF.bin")))
        std::ofstream(env.cacheFile("/common/dataF.bin"), std::ios::binary)
            .write((const char *)front.data(), (std::streamsize)front.size());

    freeAllMeshes(env.vp());
    gLines.clear();
    plat_log_set_hook(hook);
    ZarnInit(1024, 600);
    plat_log_set_hook(nullptr);
    // No cache had to be built, so the kills left every finished file readable.
    EXPECT_EQ(count("build time"), 0);

    for (const Rewriter &w : writers)
        for (const std::string &f : w.files) {
            // Both halves matter: the temporary is gone, and clearing it did not take the real
            // file with it.
            EXPECT_FALSE(std::filesystem::exists(rewriteTempPath(f))) << f;
            EXPECT_TRUE(isRegularFile(f)) << f;
        }
    EXPECT_EQ(std::filesystem::file_size(env.files() + "common/config.bin"), (uintmax_t)kConfigFileSize);
    int calib[10];
    // Reading the parameters back shows that the killed writer left a complete set; 523 is the car
    // length it kept saving.
    EXPECT_EQ(loadParams(calib), 1);
    EXPECT_EQ(calib[0], 523);
    expectUploaded(env.vp());
}

} // namespace
