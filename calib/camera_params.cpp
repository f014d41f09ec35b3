/*
 * Holds the camera parameters in memory and keeps them on storage. There are two sets: the working
 * set, which calibration fills, and the stored set, which mirrors the file. Saving packs the
 * working set into one fixed-size image, writes it to three places and copies it over the stored
 * set. Loading takes the first copy that is whole and plausible and fills only the stored set, so
 * the working set stays as it was. Encoding and decoding share one byte layout and have to change
 * together.
 */
#include "calib/camera_params.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/hu_root.h"
#include "surround/stored_file.h"
#include "surround/view_param.h"
#include "surround/zarn_log.h"

static_assert(std::endian::native == std::endian::little, "params.bin is little-endian");

// Working set, indexed by camera; the calibration driver writes it and saveParams reads it.
std::array<cv::Matx33d, kCameraCount> m_intrinsic_matrixArray;
std::array<cv::Vec4d, kCameraCount> distortion_coeffsArray;
std::array<cv::Vec3d, kCameraCount> omc;
std::array<cv::Vec3d, kCameraCount> Tc;

// Stored set in the same layout, replaced by a save or a successful load.
std::array<cv::Matx33d, kCameraCount> f_intrinsic_matrixArray;
std::array<cv::Vec4d, kCameraCount> f_distortion_coeffsArray;
std::array<cv::Vec3d, kCameraCount> f_omc;
std::array<cv::Vec3d, kCameraCount> f_Tc;

namespace {

// A camera's placeholder: squares (326,412)-(452,475) and (867,412)-(966,475),
// chessboard (560,412)-(720,475).
constexpr ImagePointSet makePlaceholders()
{
    ImagePointSet s{};
    const float sq1[8] = {326, 412, 452, 412, 326, 475, 452, 475};
    const float sq2[8] = {867, 412, 966, 412, 867, 475, 966, 475};
    const float board[8] = {560, 412, 720, 412, 560, 475, 720, 475};
    for (int k = 0; k < kCameraCount; k++) {
        for (int i = 0; i < 8; i++) {
            s.v[k * 16 + i] = sq1[i];
            s.v[k * 16 + 8 + i] = sq2[i];
            s.v[64 + k * 8 + i] = board[i];
        }
    }
    return s;
}

// For four cameras this is 288 + 128 + 2 x 96 bytes of doubles, plus 40 for CalibParams, 648 in
// all. Changing one part fails the assertion below until kParamsFileSize follows.
constexpr size_t kIntrinsicBytes = kCameraCount * 9 * sizeof(double);
constexpr size_t kDistortionBytes = kCameraCount * 4 * sizeof(double);
constexpr size_t kVectorBytes = kCameraCount * 3 * sizeof(double);
constexpr size_t kCalibBytes = sizeof(CalibParams);
static_assert(kIntrinsicBytes + kDistortionBytes + 2 * kVectorBytes + kCalibBytes == kParamsFileSize);

const char kSdcardCopy[] = "/sdcard/zarn/params.bin";
const char kHiddenDir[] = "/sdcard/.zarn";
const char kHiddenCopy[] = "/sdcard/.zarn/params.bin";

std::string commonCopyPath()
{
    const char *files = pViewParam ? pViewParam->filesPath : "";
    return std::string(files) + "/common/params.bin";
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Writes the image to a temporary file beside `path` and renames it into
// place, so a reader never sees a torn copy.
bool writeCopy(const std::string &path, const unsigned char *data, size_t size)
{
    const std::string tmp = rewriteTempPath(path);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < size) {
        // write may take only part of the data, so the loop goes on from done, and a call
        // interrupted by a signal is repeated.
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    // The data is flushed before the rename; otherwise a power cut could leave the final name on
    // an incomplete file.
    bool ok = done == size && fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is released even when an earlier
    // step failed.
    ok = (close(fd) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Reads exactly one file image; false when the file is shorter.
bool readCopy(FILE *f, unsigned char *out)
{
    return fread(out, 1, kParamsFileSize, f) == kParamsFileSize;
}

// The order must mirror encodeParamsFile: intrinsics from byte 0, distortion from 288, rotations
// from 416, translations from 512 and CalibParams from 608. memcpy is used because the byte buffer
// need not be aligned for doubles.
void decodeParamsFile(const unsigned char *in, int *calibParams)
{
    size_t off = 0;
    for (int c = 0; c < kCameraCount; c++, off += 9 * sizeof(double))
        memcpy(f_intrinsic_matrixArray[c].val, in + off, 9 * sizeof(double));
    for (int c = 0; c < kCameraCount; c++, off += 4 * sizeof(double))
        memcpy(f_distortion_coeffsArray[c].val, in + off, 4 * sizeof(double));
    for (int c = 0; c < kCameraCount; c++, off += 3 * sizeof(double))
        memcpy(f_omc[c].val, in + off, 3 * sizeof(double));
    for (int c = 0; c < kCameraCount; c++, off += 3 * sizeof(double))
        memcpy(f_Tc[c].val, in + off, 3 * sizeof(double));
    if (calibParams)
        memcpy(calibParams, in + off, kCalibBytes);
}

// Whether an image can describe four cameras: every double finite, focal
// lengths positive and the image centre inside the 1280x720 picture. Junk of
// full size would otherwise reach the mesh builders, whose rules walk for
// thousands of steps per vertex on such cameras.
bool describesCameras(const unsigned char *in)
{
    constexpr size_t kDoubles = (kParamsFileSize - kCalibBytes) / sizeof(double);
    double v[kDoubles];
    memcpy(v, in, sizeof v);
    for (double x : v)
        if (!std::isfinite(x))
            return false;
    for (int c = 0; c < kCameraCount; c++) {
        // The matrices come first, nine values each in row order, so 0 and 4 are the focal lengths
        // and 2 and 5 the centre. An image of zeros is refused here, as its focal lengths are not
        // above 0.
        const double *k = v + c * 9;
        if (!(k[0] > 0) || !(k[4] > 0) || !(k[2] > 0 && k[2] < 1280) || !(k[5] > 0 && k[5] < 720))
            return false;
    }
    return true;
}

} // namespace

const ImagePointSet ImagesPoints = makePlaceholders();

const float ImagesPointsIni[64] = {
    326, 412, 452, 417, 202, 475, 314, 531, 867, 413, 966, 403, 1006, 497, 1075, 451,  // camera 0
    248, 423, 366, 416, 155, 528, 256, 570, 802, 379, 931, 363, 938, 515, 1056, 452,   // camera 1
    170, 303, 202, 302, 115, 371, 130, 384, 1008, 374, 1071, 384, 1079, 527, 1120, 494, // camera 2
    239, 330, 301, 329, 164, 417, 209, 442, 1019, 368, 1048, 371, 1080, 451, 1098, 437, // camera 3
};

// Without calibParams the last 40 bytes are zeros, so the image has the same size either way.
void encodeParamsFile(unsigned char out[kParamsFileSize], const std::array<cv::Matx33d, kCameraCount> &k,
                      const std::array<cv::Vec4d, kCameraCount> &d, const std::array<cv::Vec3d, kCameraCount> &r,
                      const std::array<cv::Vec3d, kCameraCount> &t, const int *calibParams)
{
    size_t off = 0;
    for (int c = 0; c < kCameraCount; c++, off += 9 * sizeof(double))
        memcpy(out + off, k[c].val, 9 * sizeof(double));
    for (int c = 0; c < kCameraCount; c++, off += 4 * sizeof(double))
        memcpy(out + off, d[c].val, 4 * sizeof(double));
    for (int c = 0; c < kCameraCount; c++, off += 3 * sizeof(double))
        memcpy(out + off, r[c].val, 3 * sizeof(double));
    for (int c = 0; c < kCameraCount; c++, off += 3 * sizeof(double))
        memcpy(out + off, t[c].val, 3 * sizeof(double));
    if (calibParams)
        memcpy(out + off, calibParams, kCalibBytes);
    else
        memset(out + off, 0, kCalibBytes);
}

// The image is built once, so the copies carry the same bytes, and each write is tried on its own:
// one that fails does not stop the next. The caller gets no result.
void saveParams(int *calibParams)
{
    unsigned char image[kParamsFileSize];
    encodeParamsFile(image, m_intrinsic_matrixArray, distortion_coeffsArray, omc, Tc, calibParams);

    // No write access to the common folder leaves silently no common copy.
    writeCopy(commonCopyPath(), image, sizeof image);

    // The stored set follows the working set even when a copy could not be written, so it is
    // current without a reload.
    f_omc = omc;
    f_Tc = Tc;
    f_intrinsic_matrixArray = m_intrinsic_matrixArray;
    f_distortion_coeffsArray = distortion_coeffsArray;

    if (!writeCopy(hu_path(kSdcardCopy), image, sizeof image))
        ZLOGI("----create file /sdcard/zarn/params.bin failed!");
    else
        ZLOGI("----create file /sdcard/zarn/params.bin sucessful.");

    // Of the target folders only the hidden one is created here. If that fails, the write below
    // fails as well and logs it.
    std::string hidden = hu_path(kHiddenDir);
    if (!exists(hidden) && mkdir(hidden.c_str(), 0755) != 0)
        ZLOGI("---------mkdir /sdcard/.zarn fail!");

    if (!writeCopy(hu_path(kHiddenCopy), image, sizeof image))
        ZLOGI("----create file /sdcard/.zarn/params.bin failed!");
    else
        ZLOGI("----create file /sdcard/.zarn/params.bin sucessful.");
}

// Covers the three paths saveParams writes. A run that ends between creating a temporary file and
// renaming it leaves that file behind.
void removeParamsLeftovers()
{
    removeRewriteLeftover(commonCopyPath());
    removeRewriteLeftover(hu_path(kSdcardCopy));
    removeRewriteLeftover(hu_path(kHiddenCopy));
}

int loadParams(int *calibParams)
{
    // Highest priority first; a short copy falls through to the next one, a
    // copy that cannot be opened to the common copy, and nothing is changed
    // until a copy is whole.
    const std::string common = commonCopyPath();
    const std::string candidates[] = {hu_path(kSdcardCopy), hu_path(kHiddenCopy), common};
    const size_t count = sizeof candidates / sizeof candidates[0];
    bool anyExists = false;
    for (size_t i = 0; i < count; i++) {
        const std::string &path = candidates[i];
        if (!exists(path))
            continue;
        anyExists = true;
        ZLOGI("---loadParams from:%s", path.c_str());
        FILE *f = fopen(path.c_str(), "rb");
        if (!f) {
            ZLOGI("---loadParams,%s failed!try common dir", path.c_str());
            // Jumping to the last index makes this the final turn: the common copy is read now and
            // a candidate in between is skipped. If the common copy was the one that failed, it is
            // not opened a second time.
            i = count - 1;
            f = path == common ? nullptr : fopen(common.c_str(), "rb");
        }
        unsigned char image[kParamsFileSize];
        bool whole = f && readCopy(f, image);
        if (f)
            fclose(f);
        // A copy that cannot describe the cameras counts as torn.
        if (!whole || !describesCameras(image)) {
            ZLOGI("---loadParams,read params failed!");
            continue;
        }
        // The stored set and calibParams are written only at this point, so a return of 0 leaves
        // both unchanged.
        decodeParamsFile(image, calibParams);
        return 1;
    }
    if (!anyExists)
        ZLOGI("---LoadParms failed!");
    return 0;
}
