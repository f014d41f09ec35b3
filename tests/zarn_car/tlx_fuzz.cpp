// .tlx bytes (any size, depth and channel count) as every picture of a car
// folder, through the compositions: each result is empty or an 8-bit
// four-channel picture of its base's size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "platform/android_log.h"
#include "surround/car_params.h"
#include "surround/car_sprites.h"
#include "surround/view_param.h"

namespace {
// Writes one fuzz input into every listed picture file, runs the car compositions on them and
// aborts when a result breaks the rule in ok. The initializer runs once and leaves a temporary
// folder tree and a ViewParam that all inputs share through pViewParam. Each input then sets
// offsets, angle and doors from its first eight bytes, and the sides are composed before the doors
// because DestL and DestR serve as size references there.
std::unique_ptr<ViewParam> gVp;
std::string gCar;
const char *const kPictures[] = {"color/top/top0000.tlx", "color/top/top1111.tlx", "color/top/top0100.tlx",
                                 "color/a/130.tlx",        "color/a/158.tlx",       "tires/left/f0.tlx",
                                 "tires/left/b0.tlx",      "tires/right_20/f0.tlx", "tires/right/b0.tlx",
                                 "lights/left_light/4.tlx", "lights/right_light/5.tlx", "color/door/top/d0.tlx",
                                 "color/door/left/d4.tlx", "color/door/right/d5.tlx"};

// An empty base means there is no size to compare with, so only the type is checked.
bool ok(const cv::Mat &m, const cv::Mat &base)
{
    return m.empty() || (m.type() == CV_8UC4 && (base.empty() || m.size() == base.size()));
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    plat_log_set_min_stderr_prio(PLAT_LOG_ERROR);
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/hux-tlxfuzz.XXXXXX";
    const std::string root = mkdtemp(tmpl);
    gVp = std::make_unique<ViewParam>();
    pViewParam = gVp.get();
    snprintf(gVp->filesPath, sizeof gVp->filesPath, "%s/", root.c_str());
    snprintf(gVp->carName, sizeof gVp->carName, "car");
    gCar = root + "/.tmp/car/";
    for (const char *p : kPictures)
        std::filesystem::create_directories(std::filesystem::path(gCar + p).parent_path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Exactly eight bytes are accepted and give empty picture files.
    if (size < 8)
        return 0;
    // The first bytes place the pastes, the rest is every picture.
    for (int i = 0; i < 16; i++)
        carTiresOffsetCur[i] = (int8_t)data[i % 8];
    carLampsOffset[16] = (int8_t)data[1];
    carLampsOffset[17] = (int8_t)data[2];
    carLampsOffset[44] = (int8_t)data[3];
    carLampsOffset[45] = (int8_t)data[4];
    // The indices wrap within the eight header bytes: door entry 3 takes bytes 0 and 1.
    for (int n = 0; n < 18; n++) {
        carDoorsOffset[n][0] = (int8_t)data[(n + 5) % 8];
        carDoorsOffset[n][1] = (int8_t)data[(n + 6) % 8];
    }
    for (const char *p : kPictures) {
        FILE *f = fopen((gCar + p).c_str(), "wb");
        if (!f)
            abort();
        fwrite(data + 8, 1, size - 8, f);
        fclose(f);
    }
    // gVp outlives a single input, so both fields are put back to zero to start each one alike.
    gVp->sideComposedL = gVp->sideComposedR = 0;
    // Signed quarter steps, from -32 to 31.75.
    gVp->steeringAngle = (int8_t)data[0] / 4.0;
    // Only low bits count, and byte 5 supplies two flags: a value of 3 sets the first and the
    // fourth.
    const int32_t doors[4] = {data[5] & 1, data[6] & 1, data[7] & 1, (data[5] >> 1) & 1};
    std::copy(doors, doors + 4, gVp->doorOpen);
    const cv::Mat top = readCarPicture(gCar + "color/top/top0100.tlx");
    if (!ok(composeTopForDoors(doors), cv::Mat()))
        abort();
    // ok takes its base by reference, so DestL and DestR are looked at after composeSide has
    // returned.
    if (!ok(composeSide(0, 0, 1), DestL) || !ok(composeSide(1, 0, 1), DestR))
        abort();
    for (int side = 0; side < 3; side++)
        if (!ok(composeDoors(side, 1), side == 0 ? top : side == 1 ? DestL : DestR))
            abort();
    return 0;
}
