// Single-attempt relocalisation of the pending key frame.

#include "slam/relocalization/single_shot_localizer.h"

#include "slam/map/map.h"

namespace slam {
namespace {

class SingleShotLocalizerImpl final : public Localizer {
public:
    explicit SingleShotLocalizerImpl(ReRecognition &reRecognition) : reRecognition(reRecognition) {}

    bool localize(Map &map, const Camera &camera, ReRecognition::Result &result) override {
        KeyFrame *keyFrame = map.newKeyFrame();
        if (!keyFrame) return false;
        // A rejected attempt can leave matches behind (too few votes or
        // RANSAC inliers): only an accepted one moves the key frame.
        const bool accepted = reRecognition.matchAllMapPoints(map, *keyFrame, camera, result);
        if (!accepted || result.matches.empty()) return false;

        keyFrame->pose = result.pose;
        keyFrame->odometryPose = result.pose;
        // The odometry pose now holds the relocalised pose, so its prior
        // marks the key frame as placed by relocalisation.
        if (!map.keyFramePrior(keyFrame->id, KeyFramePrior::ODOMETRY_POSE))
            map.addKeyFramePrior(keyFrame->id).kind = KeyFramePrior::ODOMETRY_POSE;

        // Points that older key frames see keep their place; the key frame's
        // own ones follow it.
        for (Observation &observation : map.keyFrameObservations(keyFrame->id)) {
            if (map.mapPointObservationCount(observation.mapPointId) > 1) continue;
            double position[3];
            if (!observation.worldPointFromDepth(keyFrame->pose, map, position)) continue;
            map.mapPoint(observation.mapPointId).position = Eigen::Vector3d(position[0], position[1], position[2]);
        }
        return true;
    }

    cv::Mat debugImage(const cv::Mat &image) const override { return reRecognition.debugImage(image); }

private:
    ReRecognition &reRecognition;
};

} // namespace

Localizer::~Localizer() = default;

std::unique_ptr<Localizer> SingleShotLocalizer::build(ReRecognition &reRecognition) {
    return std::make_unique<SingleShotLocalizerImpl>(reRecognition);
}

} // namespace slam
