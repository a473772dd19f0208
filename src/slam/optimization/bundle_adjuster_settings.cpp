#include "slam/optimization/bundle_adjuster_settings.h"

#include "parameters/parameters.h"

namespace slam {

BundleAdjusterSettings readBundleAdjusterSettings(const odometry::Parameters &parameters) {
    const auto &p = parameters.slam;
    BundleAdjusterSettings s;
    s.localEnabled = p.useLocalBa;
    s.windowSize = p.localBaKeyFrames;
    s.maxFixedKeyFrames = p.localBaFixedKeyFrames;
    s.keyFramesBeforeCamerasMove = p.cameraOptimizationMinKeyFrames;
    s.fixedCameraIds.assign(p.bundleAdjustmentCameras.begin(), p.bundleAdjustmentCameras.end());
    s.keptMapPoints = p.baMaxMapPoints;
    s.pruneMinObservers = p.baMinObservations;
    s.minKeyFrames = p.baMinKeyFrames;
    s.minMapPoints = p.minMapPoints;
    s.minObserversAfterOutliers = p.mapPointMinObservations;
    s.visualOnly = p.slamWithoutImu;
    s.maxObservationDistance = parameters.core.maxTriangulationDistance;
    s.heldKeyFramesPoseOnly = !p.useLocalBa;
    s.loopSinceLastLoop = p.loopBaSinceLastLoop;
    return s;
}

} // namespace slam
