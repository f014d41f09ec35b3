// Reading pictures whose bytes come from outside (snapshots, camera pictures,
// car packages, glyph strips).
#pragma once

#include <string>

#include <opencv2/core.hpp>

// cv::imread with its failures as an empty picture: a decoder's error, and
// files in the medical-image format, whose decoder in OpenCV aborts the
// process on malformed input (no picture of this system is one).
cv::Mat zarnReadPicture(const std::string &path, int flags);
