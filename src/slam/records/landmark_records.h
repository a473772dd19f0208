#ifndef ORVANTA_SLAM_RECORDS_LANDMARK_RECORDS_H
#define ORVANTA_SLAM_RECORDS_LANDMARK_RECORDS_H

// Visual markers (such as AprilTags) in the map and a key frame's
// detections of them.

#include "util/math/se3.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <vector>

namespace slam {

struct Landmark {
    std::int32_t id = 0; // the marker id
    // Marker to map; identity for a marker without a definition.
    util::SE3d pose;
    // Corners in map coordinates: four for a defined marker, else none.
    std::vector<Eigen::Vector3d> corners;
};

struct LandmarkObservation {
    std::int32_t landmarkId = -1;
    // Camera of the key frame's frame set that saw the marker.
    std::int32_t cameraIndex = -1;
    // The observing camera's coordinates into the marker's (camera 0's are
    // the key frame's).
    util::SE3d pose;
    // Detected corners, undistorted, as the camera model returns them.
    std::vector<Eigen::Vector2f> corners;
    Eigen::Vector2f center = Eigen::Vector2f::Zero();
    // Side length in metres from the marker definition; 0 without one.
    float size = 0.0f;
    // Measured depths of the four corners, meaningful when depthValid.
    bool depthValid = false;
    std::array<float, 4> cornerDepths{};
    bool reprojectionOk = false;
    // Counted by the landmark localiser as a usable observation.
    bool poseValid = false;
};

} // namespace slam

#endif
