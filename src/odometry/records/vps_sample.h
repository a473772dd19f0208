#ifndef ORVANTA_ODOMETRY_RECORDS_VPS_SAMPLE_H
#define ORVANTA_ODOMETRY_RECORDS_VPS_SAMPLE_H

// Camera-ray matches of one frame for visual positioning; one of the two
// lists is empty.

#include "orvanta/types.h"

#include <vector>

namespace odometry {

struct VpsSample {
    double time = 0.0;
    std::vector<orvanta::CameraRayTo3DMatch> matchesTo3D;
    std::vector<orvanta::CameraRayToWgsMatch> matchesToWgs;
    int cameraIndex = 0;
};

} // namespace odometry

#endif
