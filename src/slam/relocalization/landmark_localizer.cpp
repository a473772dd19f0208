// Landmark localisation of the pending key frame: a one-time rigid move of
// the whole map onto the landmarks, then the loop-closure optimiser's
// landmark optimisation on every call.

#include "slam/relocalization/landmark_localizer.h"

#include "slam/map/map.h"
#include "slam/map/map_transforms.h"
#include "slam/optimization/loop_closure_optimizer.h"
#include "slam/relocalization/landmark_localizer_settings.h"

#include <cstdint>

namespace slam {
namespace {

// An observation counts when its marker has a world pose in the definitions.
bool counts(const LandmarkObservation &observation) { return observation.poseValid; }

std::uint64_t countingObservations(const Map &map, int keyFrameId) {
    if (!map.hasLandmarkObservationList(keyFrameId)) return 0;
    std::uint64_t count = 0;
    for (const LandmarkObservation &observation : map.keyFrameLandmarkObservations(keyFrameId)) {
        if (counts(observation)) ++count;
    }
    return count;
}

// The first counting observation whose landmark the map holds, or null.
const LandmarkObservation *firstCountingObservation(const Map &map, int keyFrameId) {
    if (!map.hasLandmarkObservationList(keyFrameId)) return nullptr;
    for (const LandmarkObservation &observation : map.keyFrameLandmarkObservations(keyFrameId)) {
        if (counts(observation) && map.hasLandmark(observation.landmarkId)) return &observation;
    }
    return nullptr;
}

class LandmarkLocalizerImpl final : public LandmarkLocalizer {
public:
    LandmarkLocalizerImpl(const odometry::ParametersSlam &parameters, LoopClosureOptimizer &loopClosureOptimizer)
        : settings(readLandmarkLocalizerSettings(parameters)), loopClosureOptimizer(loopClosureOptimizer) {}

    bool isAligned() override { return aligned; }

    bool localize(Map &map, ReRecognition::Result &result) override {
        result.matchedKeyFrame = nullptr;
        KeyFrame *keyFrame = map.newKeyFrame();
        if (!keyFrame || countingObservations(map, keyFrame->id) == 0) return false;
        if (!aligned) {
            std::uint64_t stored = 0;
            for (const KeyFrame &k : map.keyFrames()) stored += countingObservations(map, k.id);
            if (stored < settings.minObservations) return false;
            alignMap(map, *keyFrame);
        }
        if (!loopClosureOptimizer.closeLandmarkLoop(map, *keyFrame, statistics)) {
            ++failures;
            return false;
        }
        failures = 0;
        aligned = true;
        return true;
    }

    bool shouldReset(const Map &map) override {
        if (map.keyFrameCount() == 0) return false;
        if (settings.failuresBeforeReset == 0 || failures < settings.failuresBeforeReset) return false;
        failures = 0;
        return true;
    }

private:
    // Moves the whole map rigidly so that the pending key frame takes the
    // pose its first counting observation implies. An observation without a
    // world pose would name the identity and throw the map anywhere, so only
    // counting ones are taken; map points and velocities move along, or the
    // key frames would leave their points behind.
    void alignMap(Map &map, KeyFrame &keyFrame) {
        const LandmarkObservation *observation = firstCountingObservation(map, keyFrame.id);
        if (!observation) return;
        const util::SE3d implied = map.landmark(observation->landmarkId).pose * observation->pose;
        const util::SE3d transform = implied * keyFrame.pose.inverse();
        transformMap(map, transform);
        keyFrame.pose = (transform * keyFrame.pose).normalized();
        if (map.hasSpeedAndBias(keyFrame.id)) {
            SpeedAndBias &speedAndBias = map.speedAndBias(keyFrame.id);
            speedAndBias.velocity = transform.rotationMatrix() * speedAndBias.velocity;
        }
    }

    const LandmarkLocalizerSettings settings;
    LoopClosureOptimizer &loopClosureOptimizer;
    // Scratch for the optimiser, which fills it only for a debug view.
    LoopClosureOptimizer::Statistics statistics;
    std::uint64_t failures = 0;
    bool aligned = false;
};

} // namespace

std::unique_ptr<LandmarkLocalizer> LandmarkLocalizer::build(const odometry::ParametersSlam &parameters,
                                                            LoopClosureOptimizer &loopClosureOptimizer) {
    return std::make_unique<LandmarkLocalizerImpl>(parameters, loopClosureOptimizer);
}

} // namespace slam
