/*
 * Loads the car records in file order into globals, then turns them into view state: validity
 * flags, track geometry, the orbit camera and the car scales. The records carry no tags, so each
 * read depends on the one before it. After one short read the stream stays failed, and all later
 * records count as missing too. The scales come last because they need the flag of the top-picture
 * record and the vehicle size.
 */
#include "surround/car_params.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "calib/plate_pictures.h"
#include "surround/track_geometry.h"
#include "surround/view_param.h"
#include "surround/zarn_log.h"

int32_t carSizeCur[3];
int32_t carTiresOffsetCur[16];
float carCordCur[192][4];
float carTop2Cur[5];
float carPlateCordCur[24];
float carTiresParamsCur[6];
float carLookatAllCur[6];
float carPicSizeCur[4];
int32_t carLampsOffset[48];
int32_t carDoorsOffset[18][4];

namespace {

constexpr float kDefaultOrbit[4] = {400.0f, 550.0f, 500.0f, 15.0f};
constexpr float kDefaultPictureFov = 60.0f;
constexpr float kDefaultPictureStretch = 1.71f;
constexpr float kDefaultPicSize[4] = {663.0f, 522.0f, 1018.0f, 595.0f};
constexpr float kPlateDrop = 90.0f;
constexpr float kMinCarScaleY = 0.8f;
constexpr float kNarrowPlateLimit = 23.0f;
constexpr float kPlateWiden = 2.0f;

// Reads one record whole: a record cut short by the end of the file leaves
// its previous contents (or zeros, when it is cleared first).
bool readRecord(std::ifstream &in, void *record, size_t size, bool clear)
{
    if (clear)
        memset(record, 0, size);
    // The scratch buffer keeps a partial record out of the globals: read() may store some bytes
    // before it fails.
    std::vector<char> buf(size);
    in.read(buf.data(), (std::streamsize)size);
    if (in.fail())
        return false;
    memcpy(record, buf.data(), size);
    return true;
}

void deriveScales(ViewParam *vp)
{
    FlatModel &flat = vp->flatModel;
    BowlModel &orbit = bowlModelOf(vp, 1);
    // The stretch starts at 1 on each load so that the previous car's value does not remain.
    flat.flatScale[0] = flat.flatScale[1] = 1.0f;
    // The figures are converted before the offsets are taken: any value is a number.
    float sy = (((float)carSizeCur[0] - 200.0f) / 10.0f) / (float)vp->vehicleLength;
    // A length figure of 680 gives (680 - 200) / 10 = 48 units. Against a vehicleLength of 80 that
    // is 0.6, which is raised to 0.8. The width has no such lower limit.
    orbit.carScale[1] = sy < kMinCarScaleY ? kMinCarScaleY : sy;
    orbit.carScale[0] = (((float)carSizeCur[1] - 60.0f) / 10.0f) / (float)vp->vehicleWidth;
    if (!vp->carTop2Valid)
        return;
    float r1 = (float)vp->vehicleWidth / (float)vp->vehicleLength;
    float r2 = carTop2Cur[0] / carTop2Cur[1];
    // r1 is width to length of the vehicle, r2 of the car in its picture. Only one axis is
    // stretched: r1 = 0.5 and r2 = 0.4 lengthen the picture by 1.25, the reverse widens it.
    if (r1 > r2) {
        flat.carTopScale[0] = 1.0f;
        flat.carTopScale[1] = r1 / r2;
        flat.flatScale[1] = r1 / r2;
    } else {
        flat.carTopScale[0] = r2 / r1;
        flat.carTopScale[1] = 1.0f;
        flat.flatScale[0] = r2 / r1;
    }
}

} // namespace

void ZarnCalScale()
{
    ViewParam *vp = pViewParam;
    char path[600];
    snprintf(path, sizeof path, "%s%s//%s//params.bin", vp->filesPath, ".tmp/", vp->carName);
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads like an empty one: every record fails.
    if (!in.is_open())
        in.setstate(std::ios::failbit);
    // The first four records keep the previous values when a read fails, so carTop2Valid has to
    // rest on the read result as well as on the value.
    readRecord(in, carSizeCur, sizeof carSizeCur, false);
    readRecord(in, carTiresOffsetCur, sizeof carTiresOffsetCur, false);
    readRecord(in, carCordCur, sizeof carCordCur, false);
    const bool top2 = readRecord(in, carTop2Cur, sizeof carTop2Cur, false);
    const bool plate = readRecord(in, carPlateCordCur, sizeof carPlateCordCur, true);
    const bool tires = readRecord(in, carTiresParamsCur, sizeof carTiresParamsCur, true);
    const bool lookat = readRecord(in, carLookatAllCur, sizeof carLookatAllCur, true);
    const bool picSize = readRecord(in, carPicSizeCur, sizeof carPicSizeCur, true);
    const bool lamps = readRecord(in, carLampsOffset, sizeof carLampsOffset, true);
    const bool doors = readRecord(in, carDoorsOffset, sizeof carDoorsOffset, true);

    vp->carTop2Valid = top2 && carTop2Cur[0] > 1 ? 1 : 0;

    vp->plateEnabled = 0;
    if (plate && carPlateCordCur[2] > 1) {
        for (int i = 2; i < 24; i += 3)
            carPlateCordCur[i] -= kPlateDrop;
        vp->plateEnabled = 1;
    }

    if (tires && carTiresParamsCur[0] > 1) {
        // The flip is made in the global itself. It cannot add up over calls, because the record
        // is read afresh or zeroed each time.
        carTiresParamsCur[2] = -carTiresParamsCur[2];
        if (vp->track)
            vp->track->SetTrackParams(carTiresParamsCur);
        ZLOGI("------carTiresParamsCur:%f,%f", carTiresParamsCur[0], carTiresParamsCur[1]);
    } else {
        ZLOGI("------carTiresParamsCur read fail!");
    }

    BowlModel &orbit = bowlModelOf(vp, 1);
    if (lookat && carLookatAllCur[0] > 1) {
        ZLOGI("------carLookatAllCur:%f,%f", carLookatAllCur[0], carLookatAllCur[1]);
        orbit.orbitEyeX = carLookatAllCur[0];
        orbit.orbitEyeY = carLookatAllCur[1];
        orbit.orbitEyeZ = carLookatAllCur[2];
        orbit.orbitPitch = carLookatAllCur[3];
    } else {
        ZLOGI("------carLookatAllCur fail!");
        orbit.orbitEyeX = kDefaultOrbit[0];
        orbit.orbitEyeY = kDefaultOrbit[1];
        orbit.orbitEyeZ = kDefaultOrbit[2];
        orbit.orbitPitch = kDefaultOrbit[3];
        // cropQuad() takes its field of view and stretch from these two entries; zeros would
        // collapse the angle pictures to a point.
        carLookatAllCur[4] = kDefaultPictureFov;
        carLookatAllCur[5] = kDefaultPictureStretch;
    }

    if (picSize && carPicSizeCur[0] > 1) {
        ZLOGI("------carPicSizeCur:%f,%f", carPicSizeCur[0], carPicSizeCur[1]);
    } else {
        ZLOGI("------carPicSizeCur fail!");
        memcpy(carPicSizeCur, kDefaultPicSize, sizeof carPicSizeCur);
    }

    if (lamps && carLampsOffset[16] >= 2)
        ZLOGI("------carLampsOffset:%d,%d", carLampsOffset[16], carLampsOffset[17]);
    else
        ZLOGI("------carLampsOffset fail!");
    if (doors && carDoorsOffset[0][0] >= 2) {
        vp->doorImagesValid = 1;
        ZLOGI("------carDoorsOffset:%d,%d", carDoorsOffset[0][0], carDoorsOffset[0][1]);
    } else {
        vp->doorImagesValid = 0;
        ZLOGI("------carDoorsOffset fail!");
    }

    deriveScales(vp);
}

int ZarnGetPicSize(char *path)
{
    int r = GetPicSize(path);
    if (r == 1 && carPlateCordCur[0] < kNarrowPlateLimit) {
        // Points move away from the centre: -20 becomes -22 and 20 becomes 22, with zero counted
        // as positive.
        for (int i = 0; i < 24; i += 3)
            carPlateCordCur[i] += carPlateCordCur[i] < 0 ? -kPlateWiden : kPlateWiden;
    }
    return r;
}
