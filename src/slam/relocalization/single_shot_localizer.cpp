// Single-attempt relocalisation of the pending key frame.

#include "slam/relocalization/single_shot_localizer.h"

#include "slam/map/map.h"
#include "slam/relocalization/relocalised_key_frame.h"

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

        placeRelocalisedKeyFrame(map, *keyFrame, result.pose);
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
