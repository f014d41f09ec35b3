// The calibration runs of the engine: the recalibration from a detected or
// given point set (Debug), the reload of the camera parameters, and the
// default calibration used when no parameter file exists.
#pragma once

// Calibrates cameras 0..3 from pViewParam's calib and imagePoints. 1 when all
// four succeeded (parameters saved, geometry and mesh caches rebuilt); 0 when
// a camera failed, recorded as camera + 1 in calibResult, with the meshes,
// caches and params.bin untouched.
int ZarnDebug();

// Reloads the camera parameters (or runs the default calibration when there
// are none), re-derives the geometry and rebuilds the mesh caches.
void ZarnDebugExt();

// Re-derives the geometry from calib after the vehicle size changed. Returns 1.
int updateParams();

// Calibrates cameras 0..3 from ImagesPointsIni with the calib set-up given
// (results not tested) and saves the parameters.
void ZarnDefaultCalibration(int *calib);
