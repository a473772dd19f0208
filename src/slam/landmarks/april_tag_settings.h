#ifndef ORVANTA_SLAM_LANDMARKS_APRIL_TAG_SETTINGS_H
#define ORVANTA_SLAM_LANDMARKS_APRIL_TAG_SETTINGS_H

// What the AprilTag component reads of the parameters, copied once when it
// is built.

#include <cstdint>
#include <string>

namespace odometry {
struct Parameters;
}

namespace slam {

struct AprilTagSettings {
    // Without it the component holds no detector and does nothing.
    bool enabled = false;
    // The definition file; empty: the first detected tag defines the world.
    std::string definitionPath;
    // Used when the definition file gives none.
    std::string family = "tagStandard41h12";
    // Metres; the size of the tag that defines the world without a file.
    float defaultTagSize = -1.0f;
    // The tag that defines the world without a file; -1: the first detected.
    std::int32_t originTagId = -1;
    // Largest corner reprojection error, normalised image units.
    double maxCornerError = 0.01;
    // A tag seen by one camera of a stereo pair, or failing the check in
    // either, fails it in both.
    bool requireStereoAgreement = true;
    // Detections are written into the map.
    bool storeLandmarks = false;
    bool stereo = true;

    static AprilTagSettings read(const odometry::Parameters &parameters);
};

} // namespace slam

#endif
