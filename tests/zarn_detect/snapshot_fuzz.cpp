// Arbitrary bytes as the mosaic snapshot and as a camera picture, decoded as
// the split and the detection entry read them, through the split and the
// detectors of every cloth type. Nothing may read outside a picture.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "calib/calib_snapshots.h"
#include "surround/view_param.h"

namespace {

std::string gRoot;
ViewParam gView;

void writeFile(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    if (size)
        fwrite(data, 1, size, f);
    fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/zarn-snapshot-fuzz.XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    gRoot = tmpl;
    setenv("HU_ROOT", gRoot.c_str(), 1);
    // Keep decoded pictures small enough for the fuzzer's memory limit.
    setenv("OPENCV_IO_MAX_IMAGE_PIXELS", "16777216", 1);
    std::filesystem::create_directories(gRoot + "/sdcard/zarn");
    gView.calibRefLength = 520.0f;
    gView.calibLengthLimit = 560;
    pViewParam = &gView;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string zarn = gRoot + "/sdcard/zarn/";
    for (int k = 1; k <= 4; k++)
        std::filesystem::remove(zarn + std::to_string(k) + ".bmp");
    gView.lumaMode = data[0] & 1 ? 2 : 1;
    gView.calib[4] = (data[0] >> 1) % 6;
    writeFile(zarn + "pic.jpg", data + 1, size - 1);
    splite();
    // The same bytes as the picture of camera 0 when the split wrote nothing.
    if (!std::filesystem::exists(zarn + "1.bmp"))
        writeFile(zarn + "1.bmp", data + 1, size - 1);
    float points[kImagePointCount];
    memcpy(points, ImagesPoints.v, sizeof points);
    for (int cam = 0; cam < kCameraCount; cam++)
        GetPoints(points, cam);
    return 0;
}
