/*
 * Looks for the medical mark in the file itself, then hands the path to OpenCV, which opens it
 * again to decode.
 */
#include "calib/picture_read.h"

#include <cstdio>
#include <cstring>

#include <opencv2/imgcodecs.hpp>

namespace {

// Its mark "DICM" stands at byte 128.
bool medicalImage(const std::string &path)
{
    char mark[4] = {};
    FILE *f = fopen(path.c_str(), "rb");
    // An unopenable file goes on to imread, which also returns an empty picture.
    if (!f)
        return false;
    const bool dicom = fseek(f, 128, SEEK_SET) == 0 && fread(mark, 1, 4, f) == 4 && memcmp(mark, "DICM", 4) == 0;
    fclose(f);
    return dicom;
}

} // namespace

cv::Mat zarnReadPicture(const std::string &path, int flags)
{
    if (medicalImage(path))
        return cv::Mat();
    try {
        return cv::imread(path, flags);
    } catch (const cv::Exception &) {
        return cv::Mat();
    }
}
