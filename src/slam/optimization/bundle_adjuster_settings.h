#ifndef ORVANTA_SLAM_OPTIMIZATION_BUNDLE_ADJUSTER_SETTINGS_H
#define ORVANTA_SLAM_OPTIMIZATION_BUNDLE_ADJUSTER_SETTINGS_H

// What the bundle adjuster reads of the parameters, copied at construction.

#include <cstdint>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace slam {

struct BundleAdjusterSettings {
    bool localEnabled = false;
    std::uint32_t windowSize = 4;
    std::uint32_t maxFixedKeyFrames = 6;
    std::uint32_t keyFramesBeforeCamerasMove = 10;
    std::vector<int> fixedCameraIds{0};
    std::uint32_t keptMapPoints = 600;
    std::uint32_t pruneMinObservers = 2;
    std::uint32_t minKeyFrames = 1;
    std::uint32_t minMapPoints = 10;
    std::int32_t minObserversAfterOutliers = 2;
    bool visualOnly = false;
    double maxObservationDistance = 1000000;
    // The key frames a VIO adjustment holds (SLAM's answers) keep their
    // velocities and biases free. Without scheduled SLAM adjustments those
    // are, but after a loop closure, the window's own estimates: holding them
    // would only stop the window refining them.
    bool heldKeyFramesPoseOnly = true;
    // A loop adjustment frees no key frame an earlier loop adjustment already
    // brought into line: each loop then costs the key frames since the last,
    // not the whole way back to the loop's key frame.
    bool loopSinceLastLoop = false;
    // Degrees: a VIO adjustment leaves out the points whose observers in the
    // window see them from directions closer than this (0 keeps every one).
    float vioMinParallaxDegrees = 0.0f;
    // A local adjustment states each map point with at most this many of its
    // observers (the newest); 0 for all. Revisits add observers to old points
    // without adding information the window needs.
    std::uint32_t maxObserversPerMapPoint = 0;
};

BundleAdjusterSettings readBundleAdjusterSettings(const odometry::Parameters &parameters);

} // namespace slam

#endif
