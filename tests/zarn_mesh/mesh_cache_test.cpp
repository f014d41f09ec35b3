/*
 * Exercises the six mesh cache files through their life: written at a first start, read at the
 * next, rejected when damaged, marked stale when they fit another car or grid, and replaced on
 * rebuild. Most tests call build() in a temporary files folder, alter the files or the view
 * parameters, and call build() again. Whether a mesh was built or read can't be seen in the
 * arrays, so the tests count log lines, captured in gLog by a hook that the test class installs
 * and removes. Contents are checked by comparing bytes and by a separate Python reader.
 */
#include "mesh_fixture.h"
#include "platform/android_log.h"
#include "surround/bowl_mesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <unistd.h>
#include <vector>

using namespace meshtest;

namespace {

std::mutex gLogMutex;
std::vector<std::string> gLog;

// Keeps lines with the engine's own tag and drops others, so that the counts below are not upset
// by other log output. The lock pairs with the one in logCount.
void logHook(int, const char *tag, const char *text)
{
    if (std::string(tag) != "VONDREL")
        return;
    std::lock_guard<std::mutex> l(gLogMutex);
    gLog.push_back(text);
}

// Log lines that begin with `prefix`.
int logCount(const std::string &prefix)
{
    std::lock_guard<std::mutex> l(gLogMutex);
    int n = 0;
    // Searching backwards from position 0 can match only at the start of the line. Thus "build
    // time" does not count "3d left build time:", which the tests have to ask for separately.
    for (const std::string &s : gLog)
        n += s.rfind(prefix, 0) == 0;
    return n;
}

// A file that can't be opened gives an empty vector, the same result as an empty file.
std::vector<uint8_t> fileBytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void writeBytes(const std::string &path, const std::vector<uint8_t> &b)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write((const char *)b.data(), (std::streamsize)b.size());
}

// Runs the Python reader on one cache file and returns what it prints. If the process can't be
// started the result is empty, field() then finds nothing, and the size check fails.
std::string runReader(const std::string &file, const char *kind)
{
    std::string cmd = std::string("/usr/bin/python3 ") + MESH_READER + " " + file + " " + kind;
    std::unique_ptr<FILE, int (*)(FILE *)> p(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof buf, p.get()))
        out += buf;
    return out;
}

// Value of "key=value" in the reader's line, up to the next space or newline, or "" when the key
// is absent. The key is matched as plain text, which works because no key asked for here is the
// tail of another.
std::string field(const std::string &line, const std::string &key)
{
    size_t at = line.find(key + "=");
    if (at == std::string::npos)
        return "";
    at += key.size() + 1;
    return line.substr(at, line.find_first_of(" \n", at) - at);
}

// Formats counts first to first + n - 1 with commas, the form in which the reader prints its
// lists, so the two can be compared as strings.
std::string joined(const int32_t *v, int first, int n)
{
    std::ostringstream s;
    for (int i = first; i < first + n; i++)
        s << (i > first ? "," : "") << v[i];
    return s.str();
}

class MeshCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gLog.clear();
        plat_log_set_hook(logHook);
    }
    void TearDown() override { plat_log_set_hook(nullptr); }
};

const char *kindOf(const MeshCache &c)
{
    return c.layout == CACHE_FLAT_EIGHT ? "flat" : c.layout == CACHE_BOWL_EIGHT ? "bowl" : "one";
}

// Only the flat cache changes its size with the preset. For preset 0: 96 header bytes, 3712
// vertices * 12, 4224 texture pairs * 8 and 20304 indices * 2 make 119040. Seam vertices carry two
// texture pairs, hence 4224 and not 3712.
struct SizeCase {
    int preset;
    long data2d;
};

TEST_F(MeshCacheTest, FirstStartWritesEveryCacheWithItsExactSize)
{
    // Entry 0 is a placeholder, as the flat size comes from the case. The last two are the narrow
    // grids: 12 + 61200 * 4 + 40800 * 4 + 120666 * 2 = 649344.
    const long kSizes[6] = {0, 292184, 140292, 140292, 649344, 649344};
    for (SizeCase sc : {SizeCase{0, 119040}, SizeCase{2, 144400}, SizeCase{20, 282000}}) {
        SCOPED_TRACE(sc.preset);
        MeshEnv env(sc.preset);
        build();
        for (int i = 0; i < kMeshCacheCount; i++) {
            const MeshCache &c = kMeshCaches[i];
            SCOPED_TRACE(c.name);
            const std::string path = env.cacheFile(c.name);
            const long size = (long)std::filesystem::file_size(path);
            EXPECT_EQ(size, i == 0 ? sc.data2d : kSizes[i]);
            EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
            // For the other presets the five remaining files are checked by size alone; their
            // contents are compared once, under preset 0.
            if (sc.preset != 0 && i > 0)
                continue;
            // The independent reader agrees with the model in memory.
            const std::string line = runReader(path, kindOf(c));
            const MeshSet &m = meshSetOf(env.vp(), c.model);
            // A one-part file holds just part c.part of its model, so the sums and count lists
            // below cover that part alone.
            const int first = c.layout == CACHE_ONE_PART ? c.part : 0, n = c.layout == CACHE_ONE_PART ? 1 : 8;
            ASSERT_EQ(field(line, "size"), std::to_string(size)) << line;
            EXPECT_EQ(field(line, "vc"), joined(m.vertexCount, first, n));
            EXPECT_EQ(field(line, "tc"), joined(m.texCoordCount, first, n));
            EXPECT_EQ(field(line, "ic"), joined(m.indexCount, first, n));
            if (c.layout == CACHE_BOWL_EIGHT) {
                EXPECT_EQ(field(line, "pc"), joined(m.partialIndexCount, 0, 8));
            }
            double vsum = 0, tsum = 0;
            long isum = 0;
            for (int p = first; p < first + n; p++) {
                for (int k = 0; k < m.vertexCount[p]; k++)
                    vsum += m.vertices[p][k];
                for (int k = 0; k < m.indexCount[p]; k++)
                    isum += m.indices[p][k];
            }
            // Texture arrays are stored by slot, not by part: twelve slots serve eight parts, and
            // both slots of a seam use that part's count. In a one-part file the slot number
            // equals the part number.
            for (int s = 0; s < 12; s++)
                if ((n == 1 && s == first) || n == 8)
                    for (int k = 0; k < m.texCoordCount[partOfSlot(s)]; k++)
                        tsum += m.texCoords[s][k];
            // The tolerance grows with the sum, since rounding does too; the added 1 keeps it
            // above zero when the sum is near zero. Index sums are integers and must match
            // exactly.
            EXPECT_NEAR(std::stod(field(line, "vsum")), vsum, 1e-3 * (1 + std::fabs(vsum)));
            EXPECT_NEAR(std::stod(field(line, "tsum")), tsum, 1e-4 * (1 + tsum));
            EXPECT_EQ(std::stol(field(line, "isum")), isum);
            // Lowest z expected per model: the flat mesh lies at 0, the narrow ones at -90, and a
            // bowl's floor at minus its ground depth, for example -57 for model 2.
            const double zmin = c.model == 0 ? 0.0 : c.model >= 4 ? -90.0 : -bowlModelOf(env.vp(), c.model).groundDepth;
            EXPECT_NEAR(std::stod(field(line, "zmin")), zmin, 1e-3);
        }
    }
}

TEST_F(MeshCacheTest, SecondStartReadsEveryCacheWithoutBuilding)
{
    MeshEnv env;
    build();
    std::vector<std::vector<uint8_t>> first;
    for (const MeshCache &c : kMeshCaches)
        first.push_back(encodeMeshCache(meshSetOf(env.vp(), c.model), c));
    freeAllMeshes(env.vp());
    // Clears the counts as well as the freed pointers, so whatever the second build() leaves in
    // the models must have come from the files.
    for (int m = 0; m <= 5; m++)
        memset(&meshSetOf(env.vp(), m), 0, sizeof(MeshSet));
    gLog.clear();
    build();
    EXPECT_EQ(logCount("build time"), 0);
    EXPECT_EQ(logCount("write time"), 0);
    EXPECT_EQ(logCount("read time 2d:"), 1);
    EXPECT_EQ(logCount("read time:"), 5);
    EXPECT_EQ(env.vp()->flatCacheStale, 0);
    EXPECT_EQ(env.vp()->narrowCacheStale, 0);
    // Encoding the models again and comparing bytes covers counts, positions, texture coordinates
    // and indices in one step.
    for (int i = 0; i < kMeshCacheCount; i++)
        EXPECT_EQ(encodeMeshCache(meshSetOf(env.vp(), kMeshCaches[i].model), kMeshCaches[i]), first[i]) << i;
}

// A damaged cache file, by what is done to a good one.
struct Damage {
    const char *what;
    // Index into kMeshCaches, which also fixes the layout and so the offsets that apply() may use.
    int cache;
    void (*apply)(std::vector<uint8_t> &);
};

void put32(std::vector<uint8_t> &b, size_t at, int32_t v) { memcpy(b.data() + at, &v, 4); }

// The offsets follow the headers of 32-bit counts. The flat file starts with eight vertex, eight
// texture and eight index counts, so 64 is the first index count and data begins at 96. The bowl
// file has eight partial counts at 96. A one-part file has three counts, and data begins at 12;
// cutting it to 8 bytes loses the index count.
const Damage kDamages[] = {
    {"truncated by one byte", 0, [](std::vector<uint8_t> &b) { b.pop_back(); }},
    {"one byte too many", 1, [](std::vector<uint8_t> &b) { b.push_back(0); }},
    {"half a file", 4, [](std::vector<uint8_t> &b) { b.resize(b.size() / 2); }},
    {"empty", 2, [](std::vector<uint8_t> &b) { b.clear(); }},
    {"shorter than its counts", 5, [](std::vector<uint8_t> &b) { b.resize(8); }},
    {"huge vertex count", 1, [](std::vector<uint8_t> &b) { put32(b, 0, 0x7ffffff8); }},
    {"negative index count", 0, [](std::vector<uint8_t> &b) { put32(b, 64, -3); }},
    {"texture count not two per vertex", 3, [](std::vector<uint8_t> &b) { put32(b, 4, 12); }},
    {"partial count beyond the indices", 1, [](std::vector<uint8_t> &b) { put32(b, 96, 0x30000); }},
    {"index beyond the part's vertices", 2,
     [](std::vector<uint8_t> &b) {
         // The indices end the file, so the last two bytes are the last index; 65535 is far above
         // the 4428 vertices of this part.
         uint16_t big = 0xffff;
         memcpy(b.data() + b.size() - 2, &big, 2);
     }},
    {"vertex not a number", 4,
     [](std::vector<uint8_t> &b) {
         // Offset 12 is the first position float after the three counts. The file size stays
         // right, so only a check of the values can catch this.
         float nan = NAN;
         memcpy(b.data() + 12, &nan, 4);
     }},
    {"texture coordinate outside the mosaic", 0,
     [](std::vector<uint8_t> &b) {
         // Skips the header and the 3712 positions of 12 bytes that preset 0 writes, landing on
         // the first texture coordinate.
         float two = 2.0f;
         memcpy(b.data() + 96 + 3712 * 12, &two, 4);
     }},
};

TEST_F(MeshCacheTest, DamagedCachesAreRebuiltNotTrusted)
{
    MeshEnv env;
    build();
    std::vector<std::vector<uint8_t>> good;
    for (const MeshCache &c : kMeshCaches)
        good.push_back(fileBytes(env.cacheFile(c.name)));
    for (const Damage &d : kDamages) {
        SCOPED_TRACE(d.what);
        const MeshCache &c = kMeshCaches[d.cache];
        // Starts from the good bytes each time, so the damages don't add up from one round to the
        // next.
        std::vector<uint8_t> bad = good[d.cache];
        d.apply(bad);
        writeBytes(env.cacheFile(c.name), bad);
        gLog.clear();
        build();
        // One complaint for the damaged file and five reads for the others: a bad cache costs its
        // own rebuild and no more.
        EXPECT_EQ(logCount("------mesh cache"), 1);
        EXPECT_EQ(logCount("read time"), 5);
        EXPECT_EQ(fileBytes(env.cacheFile(c.name)), good[d.cache]);
        EXPECT_EQ(encodeMeshCache(meshSetOf(env.vp(), c.model), c), good[d.cache]);
        // Damage and staleness are separate outcomes. A damaged file is replaced within build(),
        // so nothing is left for ZarnRebuildStaleCaches.
        EXPECT_EQ(env.vp()->flatCacheStale, 0);
        EXPECT_EQ(env.vp()->narrowCacheStale, 0);
    }
}

TEST_F(MeshCacheTest, DecoderRejectsEveryTruncationOfAGoodFile)
{
    MeshEnv env;
    build_3d_modle_top(2);
    const std::vector<uint8_t> good = encodeMeshCache(bowlModelOf(env.vp(), 2).mesh, kMeshCaches[2]);
    ASSERT_EQ(good.size(), 140292u);
    MeshSet scratch = {};
    // Steps of 997 bytes try 141 lengths from 0 to 139580, so the cuts fall in the header as well
    // as throughout the data.
    for (size_t n = 0; n < good.size(); n += 997)
        EXPECT_FALSE(decodeMeshCache(good.data(), n, kMeshCaches[2], scratch)) << n;
    // Rejected input must leave no array behind in the target, or the successful decode that
    // follows would start from a half-filled set.
    EXPECT_EQ(scratch.vertices[0], nullptr);
    EXPECT_TRUE(decodeMeshCache(good.data(), good.size(), kMeshCaches[2], scratch));
    EXPECT_EQ(scratch.vertexCount[0], 4428 * 3);
    freeMeshArrays(scratch);
}

TEST_F(MeshCacheTest, CacheForAWiderCarIsStale)
{
    MeshEnv wide(0, 200);
    build();
    // Everything needed from the wide car is taken before the loop, because each MeshEnv made
    // there points pViewParam at its own parameters and clears it when destroyed.
    const std::vector<uint8_t> data2d = fileBytes(wide.cacheFile("/common/data2d.bin"));
    freeAllMeshes(wide.vp());

    struct Case {
        int width;
        bool stale;
    } cases[] = {{190, true}, {194, true}, {195, false}, {210, false}};
    // The cases put the limit between 194 and 195 cm for a cache made at 200 cm. The 210 cm case
    // shows that a cache from a narrower car is accepted.
    for (Case c : cases) {
        SCOPED_TRACE(c.width);
        MeshEnv env(0, c.width);
        build(); // all six, then the one from the 200 cm car
        writeBytes(env.cacheFile("/common/data2d.bin"), data2d);
        gLog.clear();
        build();
        EXPECT_EQ(env.vp()->flatCacheStale, c.stale ? 1 : 0);
        EXPECT_EQ(logCount("------need rebuild1!"), c.stale ? 1 : 0);
        EXPECT_EQ(logCount("read time"), 6); // reading goes on with the stored counts
    }
}

TEST_F(MeshCacheTest, FlatCacheWithoutWidthMarginIsStaleAtEveryStart)
{
    MeshEnv env;
    env.vp()->meshWidthMargin = 0;
    env.vp()->meshLengthMargin = 0;
    build();
    EXPECT_EQ(env.vp()->flatCacheStale, 0); // built, not read
    build();
    // Staleness is judged when a cache is read. This file was written for the very same car, yet
    // without a margin it still fails the test.
    EXPECT_EQ(env.vp()->flatCacheStale, 1);
    EXPECT_EQ(logCount("------need rebuild1!"), 1);
}

TEST_F(MeshCacheTest, NarrowCacheOfAnotherGridIsStale)
{
    MeshEnv env;
    build();
    // A sound one-part file, but with the front bowl's vertex count.
    writeBytes(env.cacheFile("/common/dataL.bin"), fileBytes(env.cacheFile("/common/dataF.bin")));
    gLog.clear();
    build();
    EXPECT_EQ(env.vp()->narrowCacheStale, 1);
    EXPECT_EQ(logCount("------need rebuild!"), 1);
    // The stale mesh stays loaded with the foreign count, 4428 vertices in place of 20400, until
    // the rebuild step replaces it.
    EXPECT_EQ(bowlModelOf(env.vp(), 4).mesh.vertexCount[2], 4428 * 3);
}

TEST_F(MeshCacheTest, StaleCachesAreDeletedAndBuiltAgain)
{
    MeshEnv env;
    build();
    const auto flat = fileBytes(env.cacheFile("/common/data2d.bin"));
    writeBytes(env.cacheFile("/common/dataL.bin"), fileBytes(env.cacheFile("/common/dataB.bin")));
    // The flags are set by hand, standing in for a build() that has read stale files.
    env.vp()->narrowCacheStale = 1;
    env.vp()->flatCacheStale = 1;
    writeBytes(env.cacheFile("/common/data2d.bin"), {1, 2, 3}); // must be rebuilt, not read
    gLog.clear();
    ZarnRebuildStaleCaches(env.vp());
    // Tells the drawing side that new arrays are waiting; updateVbo uploads them later.
    EXPECT_EQ(env.vp()->vboRebuild, 1);
    EXPECT_EQ(logCount("build time 2d:"), 1);
    EXPECT_EQ(logCount("3d left build time:"), 1);
    EXPECT_EQ(logCount("3d right build time:"), 1);
    EXPECT_EQ(logCount("build time:"), 1); // data.bin
    // With both flags set, four caches are built again and two are read, which accounts for all
    // six.
    EXPECT_EQ(logCount("read time:"), 2);  // dataF.bin, dataB.bin
    EXPECT_EQ(fileBytes(env.cacheFile("/common/data2d.bin")), flat);
    EXPECT_EQ(std::filesystem::file_size(env.cacheFile("/common/dataL.bin")), 649344u);
}

TEST_F(MeshCacheTest, RebuildReplacesTheFileInsteadOfOverwritingIt)
{
    MeshEnv env;
    build();
    const std::string path = env.cacheFile("/common/dataR.bin");
    const std::vector<uint8_t> bad = {9, 9, 9, 9};
    writeBytes(path, bad);
    // An open descriptor stays with the old file even after another file takes over its name, so
    // it shows whether the old contents were written over.
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    build();
    // The old file (still open) was never touched: the new one took its name.
    uint8_t buf[8] = {};
    // Eight bytes are asked for and four returned: the old file has neither grown nor been cut.
    EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 4);
    EXPECT_EQ(0, memcmp(buf, bad.data(), 4));
    close(fd);
    EXPECT_EQ(std::filesystem::file_size(path), 649344u);
    // A temporary left in the folder would show here by its different extension.
    for (auto &e : std::filesystem::directory_iterator(env.files() + "common"))
        EXPECT_EQ(e.path().extension(), ".bin") << e.path();
}

TEST_F(MeshCacheTest, UnwritableFolderStillGivesTheMeshes)
{
    MeshEnv env;
    // Without the folder neither reading nor writing a cache can succeed, so the meshes have to
    // come from the builders.
    std::filesystem::remove_all(env.files() + "common");
    build();
    for (int m = 0; m <= 5; m++) {
        const MeshSet &s = meshSetOf(env.vp(), m);
        // Models 2 to 5 fill a single part, model - 2; for the flat mesh and the full bowl part 0
        // is enough as a sample.
        const int part = m <= 1 ? 0 : m - 2;
        EXPECT_NE(s.vertices[part], nullptr) << m;
        EXPECT_GT(s.vertexCount[part], 0) << m;
    }
    EXPECT_EQ(logCount("------mesh cache"), 6);
}

TEST_F(MeshCacheTest, TooLongFolderBuildsWithoutCaches)
{
    MeshEnv env;
    std::string longPath(240, 'a');
    snprintf(env.vp()->filesPath, sizeof env.vp()->filesPath, "%s", longPath.c_str());
    build();
    // Two prefixes are needed to reach six, because the narrow builders log "3d left" and "3d
    // right" before "build time:".
    EXPECT_EQ(logCount("build time") + logCount("3d "), 6);
    EXPECT_EQ(logCount("write time"), 0);
    EXPECT_NE(env.vp()->flatModel.mesh.vertices[0], nullptr);
}

// Two rebuilds with no upload between them: the second replaces the first
// set of arrays (LeakSanitizer checks that none is lost).
TEST_F(MeshCacheTest, RepeatedRebuildsReplaceTheirArrays)
{
    MeshEnv env;
    build();
    removeMeshCaches();
    build();
    build(); // now reading over the arrays just built
    for (const MeshCache &c : kMeshCaches)
        EXPECT_TRUE(std::filesystem::exists(env.cacheFile(c.name)));
    removeMeshCaches();
    for (const MeshCache &c : kMeshCaches)
        EXPECT_FALSE(std::filesystem::exists(env.cacheFile(c.name)));
}

} // namespace
