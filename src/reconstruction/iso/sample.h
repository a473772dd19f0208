#ifndef ORVANTA_RECONSTRUCTION_ISO_SAMPLE_H
#define ORVANTA_RECONSTRUCTION_ISO_SAMPLE_H

#include <Eigen/Core>

#include <cstdint>

namespace reconstruction {

// One fused depth sample, in world coordinates.
struct Sample {
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
    // Points away from the camera, as the ray does.
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    // Unit vector from the camera centre to the point.
    Eigen::Vector3f rayDirection = Eigen::Vector3f::Zero();
    // Red, green, blue in [0, 1].
    Eigen::Vector3f color = Eigen::Vector3f::Zero();
    // The key frame whose colour image sees the point; 0 for none.
    std::int32_t keyFrameId = 0;
    // From the camera centre to the point.
    float distance = 0.0f;
};

} // namespace reconstruction

#endif
