/*
 * Builds the car pictures in memory from the selected car's files and hands them to GL. Each load_
 * function pairs a compose step with uploadCarPicture(). Files are read through readCarPicture(),
 * so the paste functions can count on one pixel format. Side compositions start from a copy of
 * DestL or DestR, and sideComposedL and sideComposedR tell whether these have been read. Positions
 * come from the car records and door states from pViewParam, so both must be filled first, and
 * uploads need a current GL context.
 */
#include "surround/car_sprites.h"

#include <GLES2/gl2.h>
#include <cstdio>
#include <cstring>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "calib/picture_read.h"
#include "surround/car_overlay.h"
#include "surround/car_params.h"
#include "surround/view_param.h"
#include "surround/zarn_log.h"

cv::Mat DestL;
cv::Mat DestR;

namespace {

constexpr int kSideLeft = 0;
constexpr int kDoorSideTop = 0;
constexpr int kDoorSideLeft = 1;
// Door states with a top picture of their own; composeTopForDoors() joins two halves for the other
// combinations of 0 and 1.
constexpr int kStoredTops[6][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {1, 1, 1, 1}};

// Front tyre folders by steering angle; a row applies when lo <= s <= hi.
struct TireRange {
    int lo, hi, turn;
};
// The left tyre has rows for positive angles only, the right tyre for negative ones. An angle of
// 12 therefore selects left_20 on the left and the plain folder on the right; angles beyond 30
// also use the plain folder.
constexpr TireRange kLeftTires[] = {{5, 9, 10}, {10, 14, 20}, {15, 30, 30}};
constexpr TireRange kRightTires[] = {{-9, -5, 10}, {-14, -10, 20}, {-30, -15, 30}};

// Offsets of the tyres and lamps in the side pictures: side 0 left, 1 right.
constexpr int kFrontTireOffset[2] = {0, 8};
constexpr int kRearTireOffset[2] = {4, 12};
// Each entry is the index of an x value, with its y right after it.
constexpr int kLampOffset[2] = {16, 44};
constexpr const char *kLampPicture[2] = {"lights//left_light//4.tlx", "lights//right_light//5.tlx"};
constexpr const char *kSideBase[2] = {"color//a//130.tlx", "color//a//158.tlx"};
constexpr const char *kDoorFolder[3] = {"top", "left", "right"};
// First record of each folder in carDoorsOffset: top uses 12 to 17, left 0 to 5 and right 6 to 11,
// since doorPicture() yields 0 to 5.
constexpr int kDoorRecordBase[3] = {12, 0, 6};

std::string carFile(const char *rest)
{
    char path[1024];
    snprintf(path, sizeof path, "%s%s//%s//%s", pViewParam->filesPath, ".tmp/", pViewParam->carName, rest);
    return path;
}

cv::Mat readTop(const char *name)
{
    char path[1024];
    get_top_name(path, name);
    cv::Mat m = readCarPicture(path);
    // A door state without a readable picture falls back to top0000.tlx; the result is empty only
    // when that fails too.
    if (m.empty()) {
        get_top_name(path, "top0000.tlx");
        m = readCarPicture(path);
    }
    return m;
}

bool isStoredTop(const int32_t d[4])
{
    for (const auto &t : kStoredTops)
        if (d[0] == t[0] && d[1] == t[1] && d[2] == t[2] && d[3] == t[3])
            return true;
    return false;
}

// Picture of a door pair (first, second); -1 when it shows none.
int doorPicture(int32_t first, int32_t second, int base)
{
    // Base 0 gives picture 0 for the first door, 1 for the second and 4 for both; base 2 gives 2,
    // 3 and 5. Values other than 0 and 1 show none.
    if (first == 1 && second == 0)
        return base;
    if (first == 0 && second == 1)
        return base + 1;
    if (first == 1 && second == 1)
        return base == 0 ? 4 : 5;
    return -1;
}

// The held side base picture of a side, read once after a car selection.
const cv::Mat &sideBase(int side)
{
    ViewParam *vp = pViewParam;
    int32_t &held = side == kSideLeft ? vp->sideComposedL : vp->sideComposedR;
    cv::Mat &base = side == kSideLeft ? DestL : DestR;
    if (!held) {
        base = readCarPicture(carFile(kSideBase[side]));
        // The flag is set even after a failed read, so a missing file is not tried again on each
        // call until the flag is cleared.
        held = 1;
    }
    // This refers to the held picture itself. Callers clone it before pasting, otherwise old tyres
    // and doors would stay in later compositions.
    return base;
}

void pasteLamp(cv::Mat &work, int side)
{
    cv::Mat lamp = readCarPicture(carFile(kLampPicture[side]));
    if (lamp.empty()) {
        ZLOGI("---------load_textureLR,load failed!");
        return;
    }
    pasteOpaque(work, lamp, carLampsOffset[kLampOffset[side]], carLampsOffset[kLampOffset[side] + 1]);
}

// The part of a picture placed at (x, y) that lies inside the base: the
// rectangle in picture coordinates, empty when nothing overlaps.
cv::Rect visiblePart(const cv::Mat &base, const cv::Mat &picture, int x, int y)
{
    // The overlap is found in base coordinates and shifted back. A picture 100 wide at x = -30
    // keeps columns 30 to 99 on a wide enough base, so x + c starts at 0.
    cv::Rect inBase = cv::Rect(x, y, picture.cols, picture.rows) & cv::Rect(0, 0, base.cols, base.rows);
    return inBase.area() > 0 ? cv::Rect(inBase.x - x, inBase.y - y, inBase.width, inBase.height) : cv::Rect();
}

// The paste loops address pixels as Vec4b, which fits CV_8UC4 only; with other types or an empty
// picture the base stays as it is.
bool pasteable(const cv::Mat &base, const cv::Mat &picture)
{
    return !base.empty() && !picture.empty() && base.type() == CV_8UC4 && picture.type() == CV_8UC4;
}

} // namespace

cv::Mat readCarPicture(const std::string &path)
{
    cv::Mat m = zarnReadPicture(path, cv::IMREAD_UNCHANGED);
    if (m.empty())
        return m;
    if (m.depth() != CV_8U) {
        // Wider samples are scaled into bytes: 16-bit by 1/256, floats from 0..1.
        double scale = m.depth() == CV_16U || m.depth() == CV_16S ? 1.0 / 256.0
                       : m.depth() == CV_32F || m.depth() == CV_64F ? 255.0
                                                                    : 1.0;
        cv::Mat narrow;
        // convertTo() rounds and saturates, so a 16-bit 65535 (255.996 after scaling) becomes 255
        // and does not wrap to 0.
        m.convertTo(narrow, CV_8U, scale);
        m = narrow;
    }
    cv::Mat out;
    switch (m.channels()) {
    case 4:
        out = m;
        break;
    case 3:
        cv::cvtColor(m, out, cv::COLOR_BGR2BGRA);
        break;
    case 1:
        cv::cvtColor(m, out, cv::COLOR_GRAY2BGRA);
        break;
    case 2: {
        cv::Mat ch[2];
        cv::split(m, ch);
        // Two channels are taken as grey and alpha: the grey is repeated for the three colours.
        cv::Mat four[4] = {ch[0], ch[0], ch[0], ch[1]};
        cv::merge(four, 4, out);
        break;
    }
    default:
        return cv::Mat();
    }
    // The upload passes a single data pointer, so the rows must follow each other without gaps.
    return out.isContinuous() ? out : out.clone();
}

void pasteOpaque(cv::Mat &base, const cv::Mat &picture, int x, int y)
{
    if (!pasteable(base, picture))
        return;
    cv::Rect part = visiblePart(base, picture, x, y);
    for (int r = part.y; r < part.y + part.height; r++) {
        const cv::Vec4b *src = picture.ptr<cv::Vec4b>(r);
        cv::Vec4b *dst = base.ptr<cv::Vec4b>(y + r);
        for (int c = part.x; c < part.x + part.width; c++)
            if (src[c][3] != 0)
                dst[x + c] = src[c];
    }
}

void pasteDoorSpan(cv::Mat &base, const cv::Mat &picture, int x, int y)
{
    if (!pasteable(base, picture))
        return;
    cv::Rect part = visiblePart(base, picture, x, y);
    for (int r = part.y; r < part.y + part.height; r++) {
        const cv::Vec4b *src = picture.ptr<cv::Vec4b>(r);
        int first = -1, last = -1;
        for (int c = 0; c < picture.cols; c++) {
            if (src[c][3] != 0) {
                if (first < 0)
                    first = c;
                last = c;
            }
        }
        // A row without any opaque pixel copies nothing.
        if (first < 0)
            continue;
        // The span is searched over the full row and clipped only now: opaque ends at 5 and 60
        // with visible columns from 30 copy 30 to 60. A span wholly outside leaves first > last,
        // and the loop copies nothing.
        first = std::max(first, part.x);
        last = std::min(last, part.x + part.width - 1);
        cv::Vec4b *dst = base.ptr<cv::Vec4b>(y + r);
        for (int c = first; c <= last; c++)
            dst[x + c] = src[c];
    }
}

void get_top_name(char *out, const char *name)
{
    // The buffer behind out must hold 1024 bytes, because the limit is fixed here and not taken
    // from the caller.
    snprintf(out, 1024, "%s%s//%s//color//top//%s", pViewParam->filesPath, ".tmp/", pViewParam->carName, name);
}

cv::Mat composeTopForDoors(const int32_t d[4])
{
    for (int i = 0; i < 4; i++) {
        if (d[i] != 0 && d[i] != 1)
            return readTop(cv::format("top%d%d%d%d.tlx", d[0], d[1], d[2], d[3]).c_str());
    }
    if (isStoredTop(d))
        return readTop(cv::format("top%d%d%d%d.tlx", d[0], d[1], d[2], d[3]).c_str());
    // Left picture: doors 0 and 2 in their state; right picture: doors 1 and 3.
    auto pairName = [](int32_t a, int32_t b, bool left) {
        if (a == 1 && b == 1)
            return std::string("top1111.tlx");
        if (a == 1)
            return std::string(left ? "top1000.tlx" : "top0100.tlx");
        if (b == 1)
            return std::string(left ? "top0010.tlx" : "top0001.tlx");
        return std::string("top0000.tlx");
    };
    // Doors 1 1 0 0 have no stored picture: the left half of top1000.tlx is laid over the left
    // half of top0100.tlx.
    cv::Mat left = readTop(pairName(d[0], d[2], true).c_str());
    cv::Mat right = readTop(pairName(d[1], d[3], false).c_str());
    if (!left.empty() && !right.empty()) {
        // Clipping to the right picture allows for files of different sizes. Size and type of both
        // regions then match, so copyTo() writes into the pixels of right and allocates nothing
        // new.
        cv::Rect half = cv::Rect(0, 0, left.cols / 2, left.rows) & cv::Rect(0, 0, right.cols, right.rows);
        if (half.area() > 0)
            left(half).copyTo(right(half));
    }
    return right;
}

cv::Mat composeTop2()
{
    char path[1024];
    get_top_name(path, "top.tlx");
    return readCarPicture(path);
}

cv::Mat composeAngle(int angleIndex)
{
    char path[1024];
    snprintf(path, sizeof path, "%s%s%s/color/a/%d.tlx", pViewParam->filesPath, ".tmp/", pViewParam->carName,
             angleIndex);
    return readCarPicture(path);
}

std::string tireFolder(int side, double steeringAngle)
{
    const int s = (int)steeringAngle; // truncated toward zero
    const char *name = side == kSideLeft ? "left" : "right";
    for (const TireRange &t : side == kSideLeft ? kLeftTires : kRightTires)
        if (s >= t.lo && s <= t.hi)
            return cv::format("%s_%d", name, t.turn);
    return name;
}

cv::Mat composeSide(int side, int frame, int lamp)
{
    side = side == kSideLeft ? 0 : 1;
    const cv::Mat &base = sideBase(side);
    if (base.empty())
        return cv::Mat();
    cv::Mat work = base.clone();
    const std::string folder = tireFolder(side, pViewParam->steeringAngle);
    cv::Mat front = readCarPicture(carFile(cv::format("tires//%s//f%d.tlx", folder.c_str(), frame).c_str()));
    if (front.empty())
        ZLOGI("---------load_textureLR,load failed!");
    else
        pasteOpaque(work, front, carTiresOffsetCur[kFrontTireOffset[side]],
                    carTiresOffsetCur[kFrontTireOffset[side] + 1]);
    // The rear tyres do not follow the steering, so their folder is the plain side name.
    cv::Mat rear = readCarPicture(
        carFile(cv::format("tires//%s//b%d.tlx", side == kSideLeft ? "left" : "right", frame).c_str()));
    if (rear.empty())
        ZLOGI("---------load_textureLR,load failed!");
    else
        pasteOpaque(work, rear, carTiresOffsetCur[kRearTireOffset[side]], carTiresOffsetCur[kRearTireOffset[side] + 1]);
    // The lamp comes last, so its pixels replace those of a tyre where the two overlap.
    if (lamp == 1)
        pasteLamp(work, side);
    return work;
}

cv::Mat composeDoors(int side, int lamp)
{
    // This check also guards the indexing of kDoorFolder and kDoorRecordBase below.
    if (side < kDoorSideTop || side > 2)
        return cv::Mat();
    cv::Mat work;
    if (side == kDoorSideTop) {
        char path[1024];
        get_top_name(path, "top0000.tlx");
        work = readCarPicture(path);
    } else {
        work = sideBase(side == kDoorSideLeft ? 0 : 1).clone();
    }
    if (work.empty())
        return work;
    const int32_t *d = pViewParam->doorOpen;
    for (int n : {doorPicture(d[0], d[2], 0), doorPicture(d[1], d[3], 2)}) {
        if (n < 0)
            continue;
        cv::Mat door = readCarPicture(carFile(cv::format("color//door//%s//d%d.tlx", kDoorFolder[side], n).c_str()));
        if (door.empty()) {
            ZLOGI("---------load_textureLR door,load failed!");
            continue;
        }
        // With side 2 and doors 1 and 3 open, n is 5: d5.tlx is placed by record 6 + 5 = 11.
        const int32_t *at = carDoorsOffset[kDoorRecordBase[side] + n];
        pasteDoorSpan(work, door, at[0], at[1]);
    }
    if (side != kDoorSideTop && lamp == 1)
        pasteLamp(work, side == kDoorSideLeft ? 0 : 1);
    return work;
}

void uploadCarPicture(uint32_t texture, const cv::Mat &picture)
{
    glBindTexture(GL_TEXTURE_2D, texture);
    // With four bytes per pixel each row fits GL's default unpack alignment of 4.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, picture.cols, picture.rows, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 picture.empty() ? nullptr : picture.data);
}

uint32_t load_texture_top(uint32_t texture)
{
    ZLOGI("load_texture_top\n");
    uploadCarPicture(texture, composeTopForDoors(pViewParam->doorOpen));
    return texture;
}

uint32_t load_texture_top2(uint32_t texture)
{
    ZLOGI("load_texture_top2\n");
    uploadCarPicture(texture, composeTop2());
    return texture;
}

uint32_t load_textureAll(uint32_t texture)
{
    uploadCarPicture(texture, composeAngle(bowlModelOf(pViewParam, 1).angleIndex));
    return texture;
}

uint32_t load_textureLR(int side, int frame, int lamp, uint32_t texture)
{
    uploadCarPicture(texture, composeSide(side, frame, lamp));
    return texture;
}

uint32_t load_texture_doors(int side, int lamp, uint32_t texture)
{
    uploadCarPicture(texture, composeDoors(side, lamp));
    return texture;
}
