#ifndef ORVANTA_SLAM_REGISTRATION_ICP_SETTINGS_H
#define ORVANTA_SLAM_REGISTRATION_ICP_SETTINGS_H

// What point-cloud registration reads of the parameters, copied once when
// the component is built.

#include <cstdint>

namespace odometry {
struct Parameters;
}

namespace slam {

struct IcpSettings {
    // The registration chain.
    float octreeLeafSize = 0.1f;
    bool spectralDecomposition = false;
    float correspondenceDistance = 0.15f;
    float trimRatio = 0.85f;
    float maxCorrespondenceAngle = 0.78f;
    bool pointToPlane = true;
    std::int32_t iterationLimit = 20;
    float rotationChangeLimit = 0.001f;
    float translationChangeLimit = 0.001f;
    float rotationBound = 0.78f;
    float translationBound = 0.35f;
    bool performanceInspector = false;
    bool computeNormals = false;
    std::int32_t normalNeighbourCount = 7;
    float normalNeighbourDistance = 0.1f;

    // The operations.
    std::uint32_t minPointCount = 100;
    bool cacheClouds = true;
    // 0: no limit.
    std::uint32_t cacheSize = 200;
    std::int32_t vioMergedCount = 10;
    float vioMinOverlap = 0.3f;
    float vioMinEigenRatio = 0.1f;
    bool vioFourDof = true;
    std::int32_t loopMergedCount = 10;
    float loopMinOverlap = 0.3f;
    float loopMinEigenRatio = 0.1f;
    // No parameter sets it: proximity detection runs at most this often.
    std::uint32_t proximityMinIntervalSeconds = 5;
    std::int32_t proximityExcludedRecent = 30;
    float proximitySearchDistance = 3.0f;
    std::int32_t proximityMergedCount = 10;
    float proximityMinOverlap = 0.4f;
    float proximityMinEigenRatio = 0.25f;
};

IcpSettings readIcpSettings(const odometry::Parameters &parameters);

} // namespace slam

#endif
