// One parking guide line on the ground (an arc about a centre, or a straight
// segment) as a textured ribbon of 51 vertex pairs, drawn as one triangle
// strip. The drawer keeps one vertex buffer per line slot and rebuilds a slot
// only while the marks of the current drawing kind are dirty.
//
// Slots: 0, 1 guide lines 1, 2 on the ground; 2, 3 in the single camera
// views; 4, 5 in the 3D front and rear views; 6..11 the tyre tracks likewise.
// Drawing kinds follow trackInSingleView and trackIn3DView of the view block.
#pragma once

#include <array>
#include <cstdint>

constexpr int kTrackSlots = 12;
constexpr int kTrackPoints = 102;
constexpr int kTrackSteps = 50;
constexpr int kTrackTireSlot = 6; // first tyre-track slot

// Drawing kinds; each has its two guide-line slots at 2 x kind.
enum TrackKind { TRACK_GROUND = 0, TRACK_SINGLE_VIEW = 1, TRACK_3D_VIEW = 2 };

class TrackDrawer {
public:
    explicit TrackDrawer(float ribbonWidth);
    TrackDrawer(const TrackDrawer &) = delete;
    TrackDrawer &operator=(const TrackDrawer &) = delete;

    int initShader();
    void updateVBO(uint32_t buffer, int32_t byteSize, const void *data);
    void buildIndex();
    void buildTextueCoord();
    void buildVertex();
    void buildVertexLine();
    // Draws the ribbon of the current parameters into `slot`.
    void draw(const float *view, const float *proj, int straight);

    int32_t pointCount;
    int32_t indexCount;
    int32_t stepCount;
    float ribbonWidth;
    uint32_t buffers[14];
    uint32_t guideTexture;
    uint32_t program;
    int32_t aPosition, aTexCoord, uTexture, uMatView, uMatProj;
    bool texCoordsDirty, indicesDirty, groundDirty, singleViewDirty, view3DDirty;
    float centerX, centerY;
    float startAngle;
    float sweep;
    float radius;
    float length;
    int32_t slot;
    float tireRibbonWidth;

    // What each slot's buffer last received (x, y, z per vertex), and how
    // often each of the fourteen buffers was uploaded: what the GPU holds,
    // readable without reading GL buffers back.
    std::array<std::array<float, kTrackPoints * 3>, kTrackSlots> slotVertices{};
    std::array<uint32_t, 14> uploads{};

private:
    using ProjectFn = int (*)(double, double, double, double *, double *, int);
    void finishVertices(float *v, int kind, ProjectFn project);
};

// The drawing kind of the current frame's guide lines.
TrackKind currentTrackKind();
