/*
 * Solves one camera's lens and pose from a single cloth picture. The vehicle length and cloth
 * settings become ground positions, these are paired with the detected pixels, and the pairs are
 * solved again and again from the lens table. Later passes run only while the best error is still
 * at or above their limits. An accepted solve goes straight into the shared working arrays, so
 * these hold the running best while the passes go on, and the last pass reads its start values
 * back from them.
 */
#include "calib/calib_driver.h"

#include <cmath>
#include <vector>

#include "calib/calib_types.h"
#include "calib/CalibrateFisheye.h"
#include "calib/camera_params.h"
#include "calib/fisheye_solver.h"
#include "surround/view_param.h"
#include "surround/zarn_log.h"

// Rows are tried in order and a later solve must be strictly better, so on a tie the earlier row
// wins. The array size is fixed, so removing a row without lowering kLensPresetCount leaves a row
// of zeros at the end that would be tried as a lens.
const LensPreset lens[kLensPresetCount] = {
    {366.831f, 353.669f, 0.0720695f, -0.0314184f, 0, 0},
    {341.39f, 328.797f, 0.0162703f, -0.00191971f, 0, 0},
    {377.538f, 363.837f, 0.0634018f, -0.0272666f, 0, 0},
    {344.258f, 331.502f, 0.0167667f, -0.00485492f, 0, 0},
    {372.157f, 358.671f, -0.0259027f, -0.00556729f, 0, 0},
    {394.18f, 379.315f, -0.0217545f, -0.00589981f, 0, 0},
    {393.883f, 379.552f, -0.0241045f, -0.00470216f, 0, 0},
    {407.0001f, 407.0001f, -0.04826f, -0.0008f, 0, 0},
    {389.8701f, 389.8701f, 0.04868f, -0.03075f, 0, 0},
    {367.2901f, 367.2901f, 0.02119f, 0.00554f, 0, 0},
    {545.3801f, 527.9411f, -0.155006f, 0.0149324f, 0, 0},
    {390.1401f, 390.1401f, -0.01767f, -0.00922f, 0, 0},
    {410.2501f, 394.1701f, -0.03955f, -0.00376f, 0, 0},
    {339.8301f, 326.0061f, 0.122854f, -0.0285974f, 0, 0},
    {378.5421f, 367.8281f, -0.0216059f, -0.0060811f, 0, 0},
    {433.0541f, 415.1671f, -0.021285f, -0.00555175f, 0, 0},
    {367.8941f, 353.1191f, -0.021623f, -0.00657458f, 0, 0},
    {389.0951f, 376.7011f, -0.0252783f, -0.00577522f, 0, 0},
    {405.8411f, 393.8441f, -0.020073f, -0.0092354f, 0, 0},
    {369.9501f, 356.6721f, 0.0780572f, -0.0339049f, 0, 0},
    {400.3161f, 385.4591f, -0.0182234f, -0.00940864f, 0, 0},
    {402.4341f, 387.2501f, -0.0256591f, -0.00760393f, 0, 0},
    {371.1891f, 360.1551f, 0.0155021f, -0.019829f, 0, 0},
    {301.1481f, 291.7971f, 0.140608f, -0.0589812f, 0, 0},
    {299.0351f, 290.4321f, 0.0195808f, -0.0024926f, 0, 0},
    {329.7961f, 320.0701f, 0.0935288f, -0.0193944f, 0, 0},
    {328.6621f, 320.6161f, 0.0659234f, -0.031454f, 0, 0},
    {338.2701f, 326.2601f, 0.0771686f, -0.0460444f, 0, 0},
    {371.8701f, 371.8701f, -0.02605f, -0.0076f, 0, 0},
    {359.5911f, 346.2611f, 0.0916644f, -0.02544f, 0, 0},
    {393.0021f, 380.1391f, -0.0401848f, -0.0113413f, 0, 0},
    {295.2281f, 286.3781f, 0.0230336f, -0.00217565f, 0, 0},
    {391.6541f, 379.4351f, -0.0027388f, -0.0134855f, 0, 0},
    {371.7961f, 359.2711f, 0.0392948f, -0.0258247f, 0, 0},
    {357.8061f, 346.3881f, -0.0240034f, -0.00778648f, 0, 0},
};

namespace {

// Flag sets of the passes.
constexpr int kFlagsFocalCentre = 0xfb;      // fx, fy, cx, cy; distortion held at the preset
constexpr int kFlagsCentreDistortion = 0x18cb; // cx, cy, k1, k2; focal lengths held
constexpr int kFlagsFree = 0xca;             // fx, fy, cx, cy, k1, k2 from the image size
constexpr int kFlagsFocal = 0x6fb;           // fx, fy only

// A pass runs when the best error so far is at or above its limit. With no solve accepted the
// error is still kNoSolve, which meets each of them.
constexpr double kPass2Above = 1.6;
constexpr double kPass3Above = 2.0;
constexpr double kCentreScanAbove = 5.0;
constexpr double kAcceptRms = 8.0;
constexpr double kLogFocalBelow = 50.0;
constexpr double kNoSolve = 100.0;
// A solve whose fx does not exceed fy is only taken at this handicap.
constexpr double kEqualFocalPenalty = 0.5;
constexpr double kStartCx = 639.5, kStartCy = 359.5;
constexpr int kCentreScanSteps = 40;
// Forty starts from 540 in steps of 5 end at 735, so the scan covers both sides of the picture's
// middle.
constexpr double kCentreScanFirst = 540.0, kCentreScanStep = 5.0;
constexpr int kCentreFineSteps = 8;
constexpr float kRq52Shift = 7.0f;

constexpr float kDefaultRefLength = 520.0f;
constexpr int kDefaultLengthLimit = 560;
constexpr int kClothLengthShrink = 55;
constexpr int kClothSizeBase = 440;

const cv::TermCriteria kCriteria(cv::TermCriteria::EPS, 50, 1e-6);

// A ground corner: x in cm, y = ySign * h + yOffset + oSign * o (h half the
// vehicle length, o the cloth offset).
struct ClothCorner {
    float x;
    int ySign;
    float yOffset;
    int oSign;
};

// The 100 cm marker squares, per camera both squares in image-point order
// (top-left, top-right, bottom-left, bottom-right as the camera sees them).
const ClothCorner kLargeSquares[kCameraCount][8] = {
    {{-210, 1, 110, 0}, {-110, 1, 110, 0}, {-210, 1, 10, 0}, {-110, 1, 10, 0},
     {110, 1, 110, 0}, {210, 1, 110, 0}, {110, 1, 10, 0}, {210, 1, 10, 0}},
    {{210, -1, -110, 0}, {110, -1, -110, 0}, {210, -1, -10, 0}, {110, -1, -10, 0},
     {-110, -1, -110, 0}, {-210, -1, -110, 0}, {-110, -1, -10, 0}, {-210, -1, -10, 0}},
    {{-210, -1, -110, 0}, {-210, -1, -10, 0}, {-110, -1, -110, 0}, {-110, -1, -10, 0},
     {-210, 1, 10, 0}, {-210, 1, 110, 0}, {-110, 1, 10, 0}, {-110, 1, 110, 0}},
    {{210, 1, 110, 0}, {210, 1, 10, 0}, {110, 1, 110, 0}, {110, 1, 10, 0},
     {210, -1, -10, 0}, {210, -1, -110, 0}, {110, -1, -10, 0}, {110, -1, -110, 0}},
};

// The chessboard reference corners of each camera.
const ClothCorner kChessboards[kCameraCount][4] = {
    {{-50, 1, 90, 0}, {50, 1, 90, 0}, {-50, 1, 30, 0}, {50, 1, 30, 0}},
    {{50, -1, -90, 0}, {-50, -1, -90, 0}, {50, -1, -30, 0}, {-50, -1, -30, 0}},
    {{-190, 1, -130, -1}, {-190, 1, -30, -1}, {-130, 1, -130, -1}, {-130, 1, -30, -1}},
    {{190, 1, -30, -1}, {190, 1, -130, -1}, {130, 1, -30, -1}, {130, 1, -130, -1}},
};

// The 60 cm squares of cloth type 1 share the large squares' centres: x of
// magnitude 210 becomes 190 and 110 becomes 130, y offsets 110 become 90
// and 10 become 30 (signs kept).
ClothCorner smallSquareCorner(ClothCorner c)
{
    // The exact comparisons work because the table holds these whole numbers unchanged. A corner
    // at x -210 and y offset 110 becomes -190 and 90, 20 cm closer to the square's centre in both
    // directions.
    float ax = std::fabs(c.x), ay = std::fabs(c.yOffset);
    c.x = std::copysign(ax == 210 ? 190.0f : 130.0f, c.x);
    c.yOffset = std::copysign(ay == 110 ? 90.0f : 30.0f, c.yOffset);
    return c;
}

bool hasChessboard(int clothType) { return clothType == 1 || clothType == 3 || clothType == 4; }

// The chessboard counts as found when any of its floats left the placeholder.
bool chessboardFound(const float *imagePoints, int camera)
{
    const float *board = imagePoints + 64 + camera * 8;
    const float *placeholder = ImagesPoints.v + 64 + camera * 8;
    for (int i = 0; i < 8; i++)
        if (board[i] != placeholder[i])
            return true;
    return false;
}

// K and D carry the start values in and the result out. r and t belong to this solve only when rms
// is not NaN, since a failed solve leaves the previous ones in place.
struct Solve {
    double rms;
    cv::Matx33d K;
    cv::Vec4d D;
    cv::Vec3d r, t;
};

// One solve from the start values in `s`; a solve that raised is reported as
// NaN, like one whose values ran away.
void solveOnce(const std::vector<std::vector<cv::Point3f>> &object, const std::vector<std::vector<cv::Point2f>> &image,
               int flags, Solve &s)
{
    std::vector<cv::Vec3d> rvecs, tvecs;
    try {
        s.rms = zarnFisheyeCalibrate(object, image, cv::Size(1280, 720), s.K, s.D, rvecs, tvecs, flags, kCriteria);
    } catch (const cv::Exception &) {
        s.rms = NAN;
        return;
    }
    if (rvecs.empty() || tvecs.empty()) {
        s.rms = NAN;
        return;
    }
    s.r = rvecs[0];
    s.t = tvecs[0];
}

void startFrom(Solve &s, double fx, double fy, double cx, double cy, const cv::Vec4d &d)
{
    s.K = cv::Matx33d(fx, 0, cx, 0, fy, cy, 0, 0, 0);
    s.D = d;
}

cv::Vec4d presetDistortion(const LensPreset &p) { return cv::Vec4d(p.k1, p.k2, p.k3, p.k4); }

bool distortionPlausible(const Solve &s) { return s.D[0] > -1 && s.D[0] < 1 && s.D[1] > -1 && s.D[1] < 1; }

// Passes 1 and 3 accept only fx above fy; equal focal lengths pay a handicap.
bool focalPlausible(Solve &s, double best)
{
    double fx = s.K(0, 0), fy = s.K(1, 1);
    // The handicap changes s.rms itself, so the raised value is what gets stored. Equal focal
    // lengths with an error of 1.2 are kept as 1.7, which is enough to start pass 2. With fx below
    // fy the handicap decides nothing, as the return line refuses the solve.
    if (fx <= fy)
        s.rms += kEqualFocalPenalty;
    return s.rms < best && s.rms > 0 && fx >= fy && fx > 0 && fy > 0 && fx / fy < 2;
}

struct Best {
    int camera;
    double rms = kNoSolve;

    // Writes all four parts together so that a camera's entry does not mix two solves. Nothing is
    // compared here; the caller must have found the solve better first.
    void store(const Solve &s)
    {
        rms = s.rms;
        m_intrinsic_matrixArray[camera] = s.K;
        distortion_coeffsArray[camera] = s.D;
        omc[camera] = s.r;
        Tc[camera] = s.t;
    }
};

} // namespace

// Cloth type 1 is not scaled. For the others, with the default limits, a 600 cm vehicle gives 600
// / 520 = 1.154 and a 480 cm one gives 480 / (480 - 55) = 1.129.
float zarnCalibScale(const int *calibParams)
{
    float refLength = pViewParam ? pViewParam->calibRefLength : kDefaultRefLength;
    int lengthLimit = pViewParam ? pViewParam->calibLengthLimit : kDefaultLengthLimit;
    float L = (float)calibParams[0];
    if (calibParams[4] == 1)
        return 1.0f;
    return L > lengthLimit ? L / refLength : L / (L - kClothLengthShrink);
}

// The two squares come first, then the board, so the count is 8 or 12. With type 0 and a length of
// 480, h is 240 and the scale 1.129, so camera 0's first corner, x -210 and y 240 + 110 = 350,
// lands at about (-185.9, 309.9).
int zarnClothGroundPoints(const int *calibParams, int camera, bool chessboard, cv::Point3f out[kMaxViewPoints])
{
    int type = calibParams[4];
    if (type < 0 || type > 4 || camera < 0 || camera >= kCameraCount)
        return 0;
    float h = (float)calibParams[0] / 2;
    float o = (float)calibParams[5];
    float s = zarnCalibScale(calibParams);
    // Cloths larger than 440 move their marker squares outward.
    bool sized = (type == 2 || type == 3 || type == 4) && calibParams[6] > kClothSizeBase;
    // A cloth of size 500 gives d = 30, so corners at x 110 and 210 move to 140 and 240 and the
    // square keeps its width.
    float d = sized ? (float)(calibParams[6] - kClothSizeBase) * 0.5f : 0.0f;
    auto outward = [d](float x) { return x > 0 ? x + d : x - d; };
    auto place = [&](const ClothCorner &c, float x) {
        float y = (float)c.ySign * h + c.yOffset + (float)c.oSign * o;
        return cv::Point3f(x / s, y / s, 0);
    };

    int n = 0;
    for (const ClothCorner &base : kLargeSquares[camera]) {
        ClothCorner c = type == 1 ? smallSquareCorner(base) : base;
        out[n++] = place(c, sized ? outward(c.x) : c.x);
    }
    if (chessboard && hasChessboard(type)) {
        // The front and rear boards are centred on x = 0 and stay there; only the side boards move
        // out with their squares.
        bool side = camera == 2 || camera == 3;
        for (const ClothCorner &c : kChessboards[camera])
            out[n++] = place(c, sized && side ? outward(c.x) : c.x);
    }
    return n;
}

bool zarnCalibrateExt(int *calibParams, float *imagePoints, int camera)
{
    // The exported toolkit's instance lives for the run; it has no effect.
    CCalibrateFisheye toolkit;
    (void)toolkit;
    if (!calibParams || !imagePoints || camera < 0 || camera >= kCameraCount)
        return false;
    int type = calibParams[4];
    if (type < 0 || type > 4)
        return false;

    // The test must see the points without dy, because a shifted placeholder would differ from the
    // original and pass for a detection. The same flag then decides both point lists, which keeps
    // pixels and ground points equal in number and order.
    bool chessboard = hasChessboard(type) && chessboardFound(imagePoints, camera);
    float dy = calibParams[8] == 1 ? kRq52Shift : 0.0f;

    std::vector<std::vector<cv::Point2f>> image(1);
    for (int i = 0; i < 8; i++)
        image[0].emplace_back(imagePoints[camera * 16 + 2 * i], imagePoints[camera * 16 + 2 * i + 1] + dy);
    if (chessboard)
        for (int i = 0; i < 4; i++)
            image[0].emplace_back(imagePoints[64 + camera * 8 + 2 * i], imagePoints[64 + camera * 8 + 2 * i + 1] + dy);

    cv::Point3f ground[kMaxViewPoints];
    int n = zarnClothGroundPoints(calibParams, camera, chessboard, ground);
    std::vector<std::vector<cv::Point3f>> object(1, std::vector<cv::Point3f>(ground, ground + n));
    if (hasChessboard(type))
        ZLOGI("------calibrate,chessboardFlag:%d", chessboard ? 1 : 0);

    Best best;
    best.camera = camera;
    Solve s;

    // Pass 1 runs over the whole table whatever the result, as the later passes depend on its best
    // error.
    for (const LensPreset &p : lens) {
        startFrom(s, p.fx, p.fy, kStartCx, kStartCy, presetDistortion(p));
        solveOnce(object, image, kFlagsFocalCentre, s);
        if (std::isnan(s.rms))
            continue;
        if (focalPlausible(s, best.rms))
            best.store(s);
    }

    // Pass 2 holds the preset's focal lengths and solves the centre, k1 and k2 instead. The focal
    // check is left out since those values come from the table, so rows with equal fx and fy pay
    // no handicap here.
    if (best.rms >= kPass2Above) {
        for (const LensPreset &p : lens) {
            startFrom(s, p.fx, p.fy, kStartCx, kStartCy, presetDistortion(p));
            solveOnce(object, image, kFlagsCentreDistortion, s);
            if (!std::isnan(s.rms) && s.rms > 0 && s.rms < best.rms && distortionPlausible(s))
                best.store(s);
        }
    }

    // Pass 3 is a single solve without a preset, so both the focal lengths and the distortion have
    // to pass their checks.
    if (best.rms >= kPass3Above) {
        // K and D still hold the last solve; without the guess flag they are not read.
        solveOnce(object, image, kFlagsFree, s);
        if (!std::isnan(s.rms) && focalPlausible(s, best.rms) && distortionPlausible(s))
            best.store(s);
    }

    // The front camera is never given a fixed horizontal centre.
    if (best.rms >= kCentreScanAbove && camera != 0) {
        double centre = kStartCx;
        // Pass 4 makes 35 x 40 = 1400 solves, each with the centre held and only fx and fy free.
        // Distortion stays at the preset and needs no check.
        for (const LensPreset &p : lens) {
            for (int i = 0; i < kCentreScanSteps; i++) {
                startFrom(s, p.fx, p.fy, kCentreScanFirst + kCentreScanStep * i, kStartCy, presetDistortion(p));
                solveOnce(object, image, kFlagsFocal, s);
                if (!std::isnan(s.rms) && s.rms > 0 && s.rms < best.rms) {
                    best.store(s);
                    centre = s.K(0, 2);
                }
            }
        }
        // Entering this block took an error of at least 5, so a lower one now means that a scan
        // solve was stored and centre holds its value.
        if (best.rms < kCentreScanAbove) {
            for (int i = 0; i < kCentreFineSteps; i++) {
                const cv::Matx33d &K = m_intrinsic_matrixArray[camera];
                // Offsets run from -4 to +3, so a centre of 640 is tried from 636 to 643. Each
                // improvement moves centre, and later offsets then count from the new value.
                startFrom(s, K(0, 0), K(1, 1), centre - 4 + i, kStartCy, distortion_coeffsArray[camera]);
                solveOnce(object, image, kFlagsFocal, s);
                if (!std::isnan(s.rms) && s.rms > 0 && s.rms < best.rms) {
                    best.store(s);
                    centre = s.K(0, 2);
                }
            }
        }
    }

    ZLOGI("------MinRms:%f", best.rms);
    if (best.rms < kLogFocalBelow)
        ZLOGI("------fx,fy:%f,%f", m_intrinsic_matrixArray[camera](0, 0), m_intrinsic_matrixArray[camera](1, 1));
    // A best solve above the limit returns false but has already been stored in the working
    // arrays.
    return best.rms <= kAcceptRms;
}
