/*
 * Sets the shape values and ring counts of the five bowl models, and replaces mesh caches that
 * were marked stale. The stale files are deleted before build runs, because build reads each
 * usable cache and makes only the others anew. The new arrays then wait in memory until the upload
 * requested through vboRebuild.
 */
#include "surround/mesh_setup.h"

#include "surround/mesh_cache.h"

namespace {

constexpr float kBowlRadius = 700.0f;
constexpr float kGroundDepth = 90.0f;
constexpr float kDomeHeight = 200.0f;
constexpr float kEndDomeHeight = 350.0f;
constexpr float kOrbitBandLength = 125.4486f;
constexpr float kBandLength = 10.0f;
constexpr float kSeamSlope = 0.2679492f; // tan 15 degrees

// The tables below fill this by position, so the field order must not change without them. Where
// the side fan is split, the two pieces add up to sideFan: 7 + 13 = 20.
struct RingCounts {
    int endCap, endBand, endFan, endFillet, endDome;
    int sideCap, sideFan, sideFillet, sideDome, sideFanInner, sideFanOuter;
    int seamBand, seamFan, seamFillet, seamDome;
};

// Orbit bowl (1), front and rear bowls (2, 3; no side fan split), narrow
// models (4, 5).
const RingCounts kOrbitRings = {6, 7, 13, 6, 12, 16, 20, 6, 12, 7, 13, 7, 13, 6, 12};
const RingCounts kEndRings = {15, 5, 25, 10, 22, 15, 25, 10, 22, 0, 0, 5, 25, 10, 22};
const RingCounts kNarrowRings = {6, 7, 13, 6, 12, 30, 20, 6, 12, 7, 13, 7, 13, 6, 12};

// Copies a table into the model; the apex and seam point counts are the same for all models.
void setRings(BowlModel &m, const RingCounts &r)
{
    m.endApexPoints = 1;
    m.endCapRings = r.endCap;
    m.endBandRings = r.endBand;
    m.endFanRings = r.endFan;
    m.endFilletRings = r.endFillet;
    m.endDomeRings = r.endDome;
    m.sideApexPoints = 1;
    m.sideCapRings = r.sideCap;
    m.sideFanRings = r.sideFan;
    m.sideFilletRings = r.sideFillet;
    m.sideDomeRings = r.sideDome;
    // Models without a split keep the cleared block's zeros.
    if (r.sideFanInner || r.sideFanOuter) {
        m.sideFanInnerRings = r.sideFanInner;
        m.sideFanOuterRings = r.sideFanOuter;
    }
    m.seamPoints = 8;
    m.seamBandRings = r.seamBand;
    m.seamFanRings = r.seamFan;
    m.seamFilletRings = r.seamFillet;
    m.seamDomeRings = r.seamDome;
}

} // namespace

void ZarnBowlParams(ViewParam *vp)
{
    // Bowl models are numbered from 1. Model 1 takes the first branch, 2 and 3 the second, 4 and 5
    // the last.
    for (int model = 1; model <= kBowlModels; model++) {
        BowlModel &m = bowlModelOf(vp, model);
        m.bowlRadius = kBowlRadius;
        m.frontSeamSlope = m.rearSeamSlope = kSeamSlope;
        if (model == 1) {
            m.groundDepth = kGroundDepth;
            m.domeHeight = kDomeHeight;
            m.partialDomeRings = 10;
            m.lowerDomeToView = 1;
            m.frontBandLength = m.rearBandLength = kOrbitBandLength;
            setRings(m, kOrbitRings);
        } else if (model <= 3) {
            // groundDepth: the front and rear model distances of the calibration.
            m.domeHeight = kEndDomeHeight;
            m.frontBandLength = m.rearBandLength = kBandLength;
            setRings(m, kEndRings);
        } else {
            m.groundDepth = kGroundDepth;
            m.domeHeight = kDomeHeight;
            m.frontBandLength = m.rearBandLength = kBandLength;
            setRings(m, kNarrowRings);
        }
    }
}

void ZarnRebuildStaleCaches(ViewParam *vp)
{
    // This flag covers the orbit bowl's cache as well as the flat model's.
    if (vp->flatCacheStale == 1) {
        removeMeshCache("/common/data.bin");
        removeMeshCache("/common/data2d.bin");
    }
    if (vp->narrowCacheStale == 1) {
        removeMeshCache("/common/dataL.bin");
        removeMeshCache("/common/dataR.bin");
    }
    if (vp->flatCacheStale == 1 || vp->narrowCacheStale == 1) {
        // One call serves both flags. Caches that were not deleted are read back if they are still
        // usable.
        build();
        // Only a request: the upload itself needs the GL thread.
        vp->vboRebuild = 1;
    }
}
