// The chessboard finder exported under OpenCV's own names. Only libzarn.so
// links this file: it is bound symbolically, so its callers of these names
// get its own finder, while a test program linking the library's static
// objects keeps OpenCV's finder under them for comparison.
#include <opencv2/calib3d.hpp>
#include <opencv2/core/core_c.h>

#include "calib/chessboard_finder.h"
#include "surround/zarn_log.h"

extern "C" ZARN_EXPORT int cvFindChessboardCorners(const void *image, CvSize pattern_size, CvPoint2D32f *corners,
                                                   int *corner_count, int flags)
{
    return zarnFindChessboardCornersC(cv::cvarrToMat(image), pattern_size, corners, corner_count, flags);
}

namespace cv {

ZARN_EXPORT bool findChessboardCorners(InputArray image, Size pattern_size, OutputArray corners, int flags)
{
    return zarnFindChessboardCorners(image, pattern_size, corners, flags);
}

} // namespace cv
