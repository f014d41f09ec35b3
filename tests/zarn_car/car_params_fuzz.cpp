// Bytes of a car's params.bin into ZarnCalScale: any length and content.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/android_log.h"
#include "surround/car_params.h"
#include "surround/view_param.h"

namespace {
std::unique_ptr<ViewParam> gVp;
std::string gParams;
}

// Runs once before the inputs: one temporary folder and one view block serve them all, so globals
// filled by one input are still there for the next.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    plat_log_set_min_stderr_prio(PLAT_LOG_ERROR);
    // mkdtemp writes the final name into this buffer, so it has to be a writable array.
    char tmpl[] = "/tmp/hux-paramsfuzz.XXXXXX";
    const std::string root = mkdtemp(tmpl);
    gVp = std::make_unique<ViewParam>();
    pViewParam = gVp.get();
    snprintf(gVp->filesPath, sizeof gVp->filesPath, "%s/", root.c_str());
    snprintf(gVp->carName, sizeof gVp->carName, "car");
    std::filesystem::create_directories(root + "/.tmp/car");
    gParams = root + "/.tmp/car/params.bin";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = fopen(gParams.c_str(), "wb");
    if (!f)
        abort();
    // The cap bounds the disk work per input while still allowing files longer than a full record
    // set.
    fwrite(data, 1, size > 2 * kCarParamsBytes ? 2 * kCarParamsBytes : size, f);
    fclose(f);
    // The 1 + keeps both dimensions above zero, as the scales divide by them.
    gVp->vehicleLength = 1 + (size % 600);
    gVp->vehicleWidth = 1 + (size % 250);
    ZarnCalScale();
    if (gVp->plateEnabled != 0 && gVp->plateEnabled != 1)
        abort();
    // The size test matters because carTop2Cur may still hold an earlier input's value: only a
    // file reaching byte 3168 contains the whole record.
    if (gVp->carTop2Valid != (carTop2Cur[0] > 1 && size >= 3168 ? 1 : 0))
        abort();
    // The picture size record ends at 3328; any shorter file must leave the default size.
    if (size < 3328 && (carPicSizeCur[2] != 1018.0f || carPicSizeCur[3] != 595.0f))
        abort();
    return 0;
}
