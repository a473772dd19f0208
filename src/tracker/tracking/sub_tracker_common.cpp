/*
 * Settles how the statuses of two views combine and writes the result into features. The status
 * rules work on parallel vectors and come before `writeViews`, which handles one feature at a
 * time.
 */
#include "tracker/tracking/sub_tracker_common.h"

#include "parameters/parameters.h"
#include "tracker/frame/frame.h"
#include "util/base/checked_access.h"

namespace tracker {

void ensurePyramid(const Frame &frame, ImagePyramid::Factory &factory) {
    // The cast is valid only for frame objects that were not created const.
    const_cast<Frame &>(frame).buildPyramid(factory);
}

void promoteRefoundSecondViews(const odometry::ParametersTracker &parameters,
                               const std::vector<Feature> &previousFeatures, std::vector<int> &status0,
                               std::vector<int> &status1) {
    const bool promote = parameters.independentStereoViews && parameters.allowStereoRematch;
    for (std::size_t i = 0; i < status0.size(); ++i) {
        const Feature &previous = util::at(previousFeatures, i);
        if (!previous.isValidView(0) || previous.isValidView(1)) continue;
        // A feature that had only its first view and now has statuses 1 and 1 gets 2 and 2 with
        // promotion, otherwise 1 and 3.
        if (status0[i] != Feature::TRACKED || util::at(status1, i) != Feature::TRACKED) continue;
        if (promote)
            status0[i] = status1[i] = Feature::TRACKED_PROMOTED;
        else
            status1[i] = Feature::LOST;
    }
}

void killWithSecondView(std::vector<int> &status0, const std::vector<int> &status1) {
    // Pairs (1, 3) and (3, 1) give first statuses 3 and 3; the second was already lost and is
    // untouched.
    for (std::size_t i = 0; i < status0.size(); ++i)
        if (Feature::isValidStatus(status0[i]) && !Feature::isValidStatus(util::at(status1, i)))
            status0[i] = status1[i];
}

void writeViews(Feature &feature, int status0, int status1, Feature::Point point1, bool twoViews) {
    // The second view is cleared first, so with an invalid first view it stays absent whatever
    // `status1` says.
    feature.status = {{status0, Feature::NO_VIEW}};
    feature.frameIndex = {{0, -1}};
    if (!twoViews || !Feature::isValidStatus(status0)) return;
    feature.point[1] = point1;
    feature.status[1] = status1;
    feature.frameIndex[1] = 1;
}

} // namespace tracker
