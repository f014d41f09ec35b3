// The one record of all rendering and calibration state, behind pViewParam.
// Allocated and cleared once by Init, never freed; every access happens under
// gApiMutex except Init itself, which runs before the initialised flag is set.
//
// Units: centimetres on the ground plane (x across the car, y along it with
// the front positive, z up, origin at the car's centre); angles in degrees;
// camera rectangles as fractions 0..1 of one 1280x720 camera; screen
// rectangles in pixels. Mesh parts: 0 front, 1 rear, 2 left, 3 right,
// 4 front-left seam, 5 front-right seam, 6 rear-left seam, 7 rear-right seam.
#pragma once

#include <cstdint>

#include "calib/calib_types.h"

constexpr int kMeshParts = 8;
constexpr int kMeshTexSets = 12;
constexpr int kBowlModels = 5; // 1 orbit, 2 front, 3 rear, 4 narrow left, 5 narrow right
constexpr int kMergeArrayLen = 46;
constexpr int kAngleSteps = 192;
constexpr int kCommonTextures = 20;

struct ZarnTrack;

// Per-part mesh arrays and their GL buffer names.
struct MeshSet {
    int32_t texCoordCount[kMeshParts];
    int32_t vertexCount[kMeshParts];
    int32_t indexCount[kMeshParts];
    int32_t partialIndexCount[kMeshParts]; // bowl models: index count of the first range
    float *vertices[kMeshParts];
    float *texCoords[kMeshTexSets];
    uint16_t *indices[kMeshParts];
    uint32_t vertexBuffer[kMeshParts];
    uint32_t indexBuffer[kMeshParts];
    uint32_t texCoordBuffer[kMeshTexSets];
};

struct FlatModel {
    MeshSet mesh;
    float mergeArray[kMergeArrayLen];
    float flatHalfWidth;
    float flatHalfLength;
    float flatFrontBand;
    float flatRearBand;
    float flatFrontSlope;
    float flatRearSlope;
    float flatScale[3];
    float carTopScale[2];
    float flatDistance;
    int32_t flatBandPoints;
    int32_t flatBandRows;
    int32_t flatFanRows;
    int32_t flatOuterRows;
    int32_t flatSidePoints;
    int32_t flatSideColumns;
    int32_t flatSeamPoints;
    int32_t flatSeamColumns;
    int32_t slidePos;
    int32_t slideTarget;
};

struct BowlModel {
    MeshSet mesh;
    float mergeArray[kMergeArrayLen];
    // Orbit view (model 1 only).
    float orbitEyeX;
    float orbitEyeY;
    float orbitEyeZ;
    float orbitPitch;
    float angle3D;
    float orbitCentreZ;
    // Bowl shape.
    float bowlRadius;
    float groundDepth;
    float domeHeight;
    int32_t partialDomeRings;
    int32_t lowerDomeToView;
    int32_t endRings;
    int32_t sideRings;
    int32_t seamRings;
    // Ring counts of the bowl parts: front and rear ("end"), sides, seams.
    int32_t endApexPoints;
    int32_t endCapRings;
    int32_t endBandRings;
    int32_t endFanRings;
    int32_t endFilletRings;
    int32_t endDomeRings;
    int32_t sideApexPoints;
    int32_t sideCapRings;
    int32_t sideFanRings;
    int32_t sideFilletRings;
    int32_t sideDomeRings;
    int32_t sideFanInnerRings;
    int32_t sideFanOuterRings;
    int32_t seamPoints;
    int32_t seamBandRings;
    int32_t seamFanRings;
    int32_t seamFilletRings;
    int32_t seamDomeRings;
    float frontBandLength;
    float rearBandLength;
    float frontSeamSlope;
    float rearSeamSlope;
    int32_t meshCarWidth;
    int32_t meshCarLength;
    // 3D view state (model 1 only).
    int32_t angleIndex;
    int32_t angleTarget;
    int32_t angleImageIndex;
    int32_t angleStep;
    int32_t carImageAnimating;
    int32_t sideAngle;
    int32_t sideTarget;
    int32_t sideImageAngle;
    int32_t sideAnimating;
    float carScale[3];
};

// Locations of one camera-mesh program pair: [0] part program, [1] seam program.
struct Program360 {
    uint32_t program[2];
    int32_t u_matView[2];
    int32_t u_matProj[2];
    int32_t a_vPosition[2];
    int32_t a_vTexCoord1[2];
    int32_t mergeArray[2];
    int32_t lumaArray[2];
    int32_t bPicture[2];
    int32_t part_index[2];
    int32_t texture1[2];
    int32_t texture2[2];
    int32_t texture1_Ext[2];
    int32_t texture2_Ext[2];
    int32_t a_vTexCoord2[2];
    int32_t bMirrorFlag[2];
};

// A program and its attribute and uniform locations, in the order the
// program's builder looks them up.
constexpr int kProgramRecSlots = 16;
struct ProgramRec {
    uint32_t program;
    int32_t loc[kProgramRecSlots];
};

struct ViewParam {
    // 1. Vehicle state
    int32_t vehicleWidth;
    int32_t vehicleLength;
    double steeringAngle;
    int32_t gear;
    int32_t trackInSingleView;
    int32_t trackIn3DView;
    int32_t speed;
    int32_t doorOpen[4];
    int32_t doorsChanged;
    int32_t frontRadar[4];
    int32_t rearRadar[4];
    int32_t turnSignal;

    // 2. Bird's-eye mesh
    FlatModel flatModel;

    // 3. Bowl models; index 0 is model 1 (the orbit bowl) .. index 4 model 5.
    BowlModel bowlModel[kBowlModels];

    // 4. Single-view and narrow-view quads: four (u, v) pairs in strip order.
    float viewQuads[12][8];

    // 5. Textures and their loaded flags.
    uint32_t cameraTexture;
    // The 20 common textures, created together by Init, in this order.
    uint32_t carTopTexture;
    uint32_t carBottomTexture;
    uint32_t trackTexture[3];
    uint32_t powerLowTexture;
    uint32_t plateTexture;
    uint32_t carTop2Texture;
    uint32_t lineTexture;
    uint32_t tireWarningTexture;
    uint32_t leakTexture;
    uint32_t pressureLowTexture;
    uint32_t pressureHighTexture;
    uint32_t temperatureHighTexture;
    uint32_t tireOkTexture;
    uint32_t logoTexture;
    uint32_t safeLineTexture;
    uint32_t spareTexture[3];
    uint32_t radarCornerTexture[3];
    uint32_t radarLineTexture[3];
    uint32_t radarWallTexture[3];
    uint32_t tirePressureTexture[4];
    int16_t tirePressureLoaded[4];
    int16_t commonTextureLoaded[kCommonTextures];
    uint32_t sideCarTexture[12];
    int16_t sideCarLoaded[12];
    uint32_t carAngleTexture;
    uint32_t carAngleAlphaTexture;
    int16_t carAngleLoaded;
    uint32_t carAngleCache[kAngleSteps][2];
    int32_t carAngleCacheLoaded[kAngleSteps][2];

    // 6. Matrices and programs
    float matView[16];
    float matProj[16];
    int32_t pictureMode;
    float matOverlay[16];
    Program360 prog360;
    Program360 prog360Pic;
    ProgramRec progSingle;
    ProgramRec progSinglePic;
    ProgramRec progColor;
    ProgramRec progCar;
    ZarnTrack *track;

    // 7. Screen layout
    float viewport2D[4];
    float viewportSingle[4];
    float viewportSplit[4];
    float viewportAlt2D[4];
    float srcRectFront[4];
    float srcRectRear[4];
    float srcRectLeft[4];
    float srcRectRight[4];
    float narrowSrcRect[8][4];
    int32_t viewMode;

    // 8. Paths, counters, brightness, calibration
    char filesPath[256];
    char carName[256];
    uint32_t frameCount;
    float lumaOffset3D[4];
    float lumaGlobal;
    float lumaMean;
    float lumaOffset2D[4];
    float lumaGlobal2D;
    int32_t lumaRect[8][4];
    int32_t vboRebuild;
    int32_t drawStarted;
    CalibParams calib;
    ImagePointSet imagePoints;
    int32_t sideComposedL;
    int32_t sideComposedR;
    float aspect3D;
    float fov;
    float aspectSplit;
    float fovBase;
    float fovOrbit;
    int32_t plateEnabled;
    int32_t carTop2Valid;

    // 9. Settings and run state
    int32_t showPlate;
    int32_t demoMode;
    int32_t bottomMargin;
    int32_t lumaMode;
    int32_t screenWidth;
    int32_t screenHeight;
    int32_t full3DMesh;
    int32_t sideTireFrame;
    int32_t animateTransition;
    int32_t frontTrack;
    int32_t rearTrack;
    int32_t rotateActive;
    int32_t flashCounter;
    int32_t flashOn;
    float sideOverscan;
    int32_t frameRate;
    int32_t carBottom;
    int32_t carAngleCacheOn;
    int32_t doorImagesValid;
    int32_t trackStyle;
    float calibRefLength;
    int32_t calibLengthLimit;
    int32_t radarInputMode;
    int32_t reverseDuringRotate;
    int32_t wideSideView;
    int32_t meshLengthMargin;
    int32_t meshWidthMargin;
    int32_t reloadCarBottom;
    int32_t reloadPlate;
    int32_t smooth3D;
    int32_t tirePressure[4];
    int32_t tireTemperature[4];
    int32_t tireState[16];
    int32_t tirePressureValue;
    int32_t tirePressureOn;
    int32_t animEndPending;
    int32_t carAlphaImages;
    int32_t flatCacheStale;
    int32_t wideSplitView;
    int32_t screenPreset;
    int32_t portrait2DCenter;
    int32_t flatOnLeft;
    int32_t portrait3DWith2D;
    int32_t lr2Offset;
    int32_t lr2Angle;
    float lr2AngleF;
    float frontScale;
    float rearScale;
    float frontXOffset;
    float rearXOffset;
    float frontYOffset;
    float rearYOffset;
    int32_t narrowCacheStale;
    int32_t safeLineOn;
    int32_t follow3DSteering;
    int32_t calibResult;
};

// Set once by Init; null before.
extern ViewParam *pViewParam;

// Bowl model 1..5 of the block.
inline BowlModel &bowlModelOf(ViewParam *vp, int model) { return vp->bowlModel[model - 1]; }

// Screen presets 20..39 are portrait.
inline bool isPortraitPreset(int preset) { return preset > 19; }
