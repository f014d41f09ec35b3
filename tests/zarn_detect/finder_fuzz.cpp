// Small raw grey pictures and pattern sizes up to 9x9 into the chessboard finder.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "calib/chessboard_finder.h"
#include "platform/android_log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    plat_log_set_min_stderr_prio(PLAT_LOG_ERROR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    int w = 3 + data[0] % 7, h = 3 + data[1] % 7;
    int flags = data[2] & 15;
    int cols = 16 + data[3] % 113, rows = 16 + data[4] % 113;
    data += 5;
    size -= 5;
    cv::Mat img(rows, cols, CV_8U);
    // The bytes tile the picture, so short inputs still draw structure.
    for (int i = 0; i < rows * cols; i++)
        img.data[i] = size ? data[i % size] : 0;
    std::vector<CvPoint2D32f> corners(2 * w * h + 1);
    int count = -1;
    int found = zarnFindChessboardCornersC(img, cvSize(w, h), corners.data(), &count, flags);
    if (count < 0 || count > 2 * w * h || (found && count != w * h))
        abort();
    for (int i = 0; found && i < count; i++)
        // Within the border the finder keeps, give or take the refinement window.
        if (!(corners[i].x > 5 && corners[i].x <= cols - 5 && corners[i].y > 5 && corners[i].y <= rows - 5))
            abort();
    return 0;
}
