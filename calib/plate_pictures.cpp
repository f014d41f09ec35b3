/*
 * Builds small PNG pictures by cutting fixed-size cells out of glyph strips and pasting them at
 * fixed places on a canvas. genPlate starts from a plain coloured canvas, genTirePressure from a
 * background picture. Both go through copyCell, whose first failure stops the further copies and
 * leaves the old output file untouched. GetPicSize reads the plate's width back from the saved
 * file, so it must run after genPlate.
 */
#include "calib/plate_pictures.h"

#include <cstdio>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <sys/stat.h>

#include "surround/view_param.h"
#include "surround/zarn_log.h"

namespace {

constexpr int kProvinceW = 76, kProvinceH = 146;
constexpr int kGlyphW = 70, kGlyphH = 130;
constexpr int kPlateH = 184;
// An eight-character plate is one 73-pixel step wider, 650 in all: its last glyph starts at 203 +
// 73 * 5 = 568 and ends at 638.
constexpr int kPlateW = 577, kPlateWideExtra = 73;
constexpr int kSuffixW = 210;
// Columns in the number strip. Ten digits of 70 pixels fill 0 to 699, so the first suffix starts
// at 700.
constexpr int kPressureSuffixX = 700, kStatusBaseX = 840, kMinusX = 1120, kTempSuffixX = 1190,
              kTempWarnX = 980;
// Equals kGlyphH: the warning glyphs form a second row right below the normal ones.
constexpr int kWarnRow = 130;

std::string filesPath() { return pViewParam ? pViewParam->filesPath : ""; }

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Copies the w x h cell at (sx, sy) of `strip` to (dx, dy) of `canvas`;
// false when either rectangle leaves its picture. sx is 64-bit so that a cell
// offset from an outside number cannot wrap back into the strip.
bool copyCell(const cv::Mat &strip, long long sx, int sy, int w, int h, cv::Mat &canvas, int dx, int dy)
{
    if (sx < 0 || sx > strip.cols)
        return false;
    cv::Rect src((int)sx, sy, w, h), dst(dx, dy, w, h);
    // The intersection with the picture equals the rectangle only when it lies wholly inside;
    // cutting a view that sticks out would make OpenCV throw.
    if ((src & cv::Rect(0, 0, strip.cols, strip.rows)) != src ||
        (dst & cv::Rect(0, 0, canvas.cols, canvas.rows)) != dst)
        return false;
    cv::Mat cell = strip(src);
    // copyTo writes into the canvas only while size and type match the target view; otherwise it
    // would allocate a new picture and leave the canvas unchanged.
    if (cell.channels() != canvas.channels()) {
        cv::Mat conv;
        int code = canvas.channels() == 4 ? (cell.channels() == 3 ? cv::COLOR_BGR2BGRA : cv::COLOR_GRAY2BGRA)
                                          : (cell.channels() == 4 ? cv::COLOR_BGRA2BGR : cv::COLOR_GRAY2BGR);
        cv::cvtColor(cell, conv, code);
        conv.copyTo(canvas(dst));
    } else {
        cell.copyTo(canvas(dst));
    }
    return true;
}

// A file of `folder`, named by one of the "%s/..." forms.
template <typename... Args> std::string inFolder(const char *format, const std::string &folder, Args... args)
{
    // The first call only measures, the second writes into a string of that length; its
    // terminating zero falls on the string's own.
    const int n = snprintf(nullptr, 0, format, folder.c_str(), args...);
    std::string name(n > 0 ? (size_t)n : 0, '\0');
    snprintf(name.data(), name.size() + 1, format, folder.c_str(), args...);
    return name;
}

int glyphIndex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'Z')
        return 10 + c - 'A';
    if (c >= 'a' && c <= 'z')
        return 10 + c - 'a';
    return -1;
}

} // namespace

void genPlate(int province, const char *text, int colour)
{
    if (!text)
        return;
    // The province glyph is not part of text, so seven characters make an eight-character plate.
    // Text shorter than six is refused below through the index -1.
    const int eight = strlen(text) == 7 ? 1 : 0;
    const int chars = 6 + eight;
    int glyph[7];
    for (int i = 0; i < chars; i++) {
        glyph[i] = i < (int)strlen(text) ? glyphIndex(text[i]) : -1;
        if (glyph[i] < 0)
            return; // a plate shows digits and Latin letters only
    }
    const std::string dir = filesPath() + "common/plate/";
    cv::Mat provinces = cv::imread(inFolder("%s/simple%d.bin", dir, colour), cv::IMREAD_COLOR);
    cv::Mat numbers = cv::imread(inFolder("%s/number%d.bin", dir, colour), cv::IMREAD_COLOR);
    if (provinces.empty() || numbers.empty())
        return;

    // Background colours as (red, green, blue); the canvas is BGR.
    cv::Scalar bg = colour == 0 ? cv::Scalar(134, 0, 6) : colour == 1 ? cv::Scalar(0, 204, 255) : cv::Scalar(108, 216, 80);
    cv::Mat canvas(kPlateH, kPlateW + kPlateWideExtra * eight, CV_8UC3, bg);
    // Province 2 cuts at x = 152; a negative or too large number fails in copyCell and no picture
    // is written.
    bool ok = copyCell(provinces, kProvinceW * (long long)province, 0, kProvinceW, kProvinceH, canvas, 16, 19);
    ok = ok && copyCell(numbers, kGlyphW * glyph[0], 0, kGlyphW, kGlyphH, canvas, 92, 28);
    for (int i = 0; ok && i < 5 + eight; i++)
        ok = copyCell(numbers, kGlyphW * glyph[i + 1], 0, kGlyphW, kGlyphH, canvas, 203 + 73 * i, 28);
    if (!ok)
        return;
    cv::Mat small;
    // The width 87 is the mark by which GetPicSize recognises an eight-character plate; change
    // both together.
    cv::resize(canvas, small, cv::Size(eight ? 87 : 80, 25), 0, 0, cv::INTER_AREA);
    cv::imwrite(inFolder("%s/plate.png", dir), small);
}

int GetPicSize(const char *)
{
    std::string path = filesPath() + "common/plate/plate.png";
    cv::Mat img = cv::imread(path, cv::IMREAD_UNCHANGED);
    if (img.empty()) {
        ZLOGI("------GetPicSize fail,%s", path.c_str());
        return 0;
    }
    ZLOGI("------GetPicSize ok,%d", img.cols);
    return img.cols == 87 ? 1 : 0;
}

int genTirePressure(int pressure, int pressureWarn, int temperature, int temperatureWarn, int statusGlyph)
{
    const std::string dir = filesPath() + "common/pressure/";
    const std::string background = inFolder("%s/background.bin", dir), numbers = inFolder("%s/number.bin", dir);
    if (!exists(background) || !exists(numbers))
        return -1;
    cv::Mat bg = cv::imread(background, cv::IMREAD_UNCHANGED);
    cv::Mat strip = cv::imread(numbers, cv::IMREAD_UNCHANGED);
    if (bg.empty() || strip.empty())
        return -1;
    if (bg.channels() != 4) {
        cv::Mat c;
        cv::cvtColor(bg, c, bg.channels() == 3 ? cv::COLOR_BGR2BGRA : cv::COLOR_GRAY2BGRA);
        bg = c;
    }
    // Pressures outside 0..999 would take cells outside the strip.
    if (pressure < 0 || pressure > 999)
        return -1;
    bool ok = true;
    const int r = pressureWarn >= 1 ? kWarnRow : 0;
    // Digits are right-aligned without leading zeros: 305 takes the cells at x = 210, 0 and 350,
    // while 7 fills only the units place at 176.
    if (pressure >= 100)
        ok = ok && copyCell(strip, kGlyphW * (pressure / 100), r, kGlyphW, kGlyphH, bg, 30, 28);
    if (pressure >= 10)
        ok = ok && copyCell(strip, kGlyphW * ((pressure % 100) / 10), r, kGlyphW, kGlyphH, bg, 103, 28);
    ok = ok && copyCell(strip, kGlyphW * (pressure % 10), r, kGlyphW, kGlyphH, bg, 176, 28);
    ok = ok && copyCell(strip, kPressureSuffixX, r, kSuffixW, kGlyphH, bg, 279, 28);
    if (statusGlyph != 0)
        ok = ok && copyCell(strip, kStatusBaseX + kGlyphW * (long long)statusGlyph, r, kGlyphW, kGlyphH, bg, 498, 28);
    // Outside this range the temperature row stays as the background has it, and the pressure is
    // still saved.
    if (temperature >= -98 && temperature <= 98) {
        const int t = temperatureWarn > 0 ? kWarnRow : 0;
        int value = temperature;
        // -7 puts the minus at 30 and the 7 at 176, leaving the tens place empty.
        if (value < 0) {
            ok = ok && copyCell(strip, kMinusX, t, kGlyphW, kGlyphH, bg, 30, 212);
            value = -value;
        }
        if (value >= 10)
            ok = ok && copyCell(strip, kGlyphW * (value / 10), t, kGlyphW, kGlyphH, bg, 103, 212);
        ok = ok && copyCell(strip, kGlyphW * (value % 10), t, kGlyphW, kGlyphH, bg, 176, 212);
        ok = ok && copyCell(strip, kTempSuffixX, t, kGlyphW, kGlyphH, bg, 279, 212);
        if (temperatureWarn > 0)
            ok = ok && copyCell(strip, kTempWarnX, t, kGlyphW, kGlyphH, bg, 352, 212);
    }
    if (!ok)
        return -1;
    cv::Mat small;
    cv::resize(bg, small, cv::Size(80, 50), 0, 0, cv::INTER_AREA);
    return cv::imwrite(inFolder("%s/pressure.png", dir), small) ? 1 : -1;
}
