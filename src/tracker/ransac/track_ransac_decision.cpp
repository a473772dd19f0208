/*
 * Settles whether a pure rotation or a relative pose explains a camera's tracks, using only inlier
 * counts and ratios from the parameters; no state is kept between calls.
 */
#include "tracker/ransac/track_ransac_decision.h"

#include "parameters/parameters.h"

namespace tracker {

// The comparison is strict: at a ratio of 0.5 and 100 tracks, 50 inliers do not dominate but 51
// do.
bool rotationDominates(std::uint64_t rotationInliers, std::size_t n, const odometry::ParametersTracker &parameters) {
    return static_cast<double>(rotationInliers) > static_cast<double>(n) * parameters.rotationOnlyInlierRatio;
}

RansacPipeline::Model chooseTwoViewModel(bool rotationOk, std::uint64_t rotationInliers, bool relativeOk,
                                         std::uint64_t relativeInliers, std::size_t n,
                                         const odometry::ParametersTracker &parameters) {
    using Model = RansacPipeline::Model;
    // With no tracks and no inliers the divisions below give NaN, which fails both comparisons, so
    // the answer is NONE.
    const double count = static_cast<double>(n);
    // A model that explains too small a share of the tracks never decides.
    const bool rotationGood = rotationOk && rotationInliers / count >= parameters.ransacMinInlierRatio;
    const bool relativeGood = relativeOk && relativeInliers / count >= parameters.ransacMinInlierRatio;
    if (rotationGood && relativeGood) {
        // At a preference ratio of 0.5 and 80 relative inliers, rotation needs more than 40;
        // equality goes to the relative pose.
        const bool preferRotation = static_cast<double>(rotationInliers) >
                                    relativeInliers * parameters.rotationPreferenceRatio;
        return preferRotation ? Model::ROTATION : Model::RELATIVE_POSE;
    }
    if (rotationGood) return Model::ROTATION;
    if (relativeGood) return Model::RELATIVE_POSE;
    return Model::NONE;
}

} // namespace tracker
