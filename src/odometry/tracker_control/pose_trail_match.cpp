/*
 * Judges how much the pose trail has been reshaped by comparing its poses with those remembered
 * from earlier calls under the same frame numbers. Each call pairs the two sets, aligns them at
 * the newest pair, and reports the largest disagreement over a single segment relative to the path
 * length. The remembered list then advances by the newest pose, so calls must come in frame order
 * and the first ones give no judgement.
 */
#include "odometry/tracker_control/pose_trail_match.h"

#include "util/math/quaternion.h"

#include <algorithm>

namespace odometry {

void PoseTrailMatch::clear() {
    previous.clear();
    building.clear();
    matched.clear();
}

PoseTrailMatch::Result PoseTrailMatch::add(const Output::PoseTrail &trail, double dt,
                                           const TrackingQualitySettings &settings) {
    Result result;
    if (trail.size() < 2) return result;
    matched.clear();
    building.clear();

    const Output::PoseTrailPose &newest = trail.front();
    std::size_t j = 0;
    // The trail is newest first. Walking it backwards gives rising frame numbers, the order of
    // `previous`, so one forward index finds all the pairs.
    for (std::size_t k = trail.size(); k-- > 0;) {
        const Output::PoseTrailPose &pose = trail[k];
        if (pose.time < newest.time - settings.trailMatchSeconds) continue;
        while (j < previous.size() && previous[j].frameNumber < pose.frameNumber) ++j;
        if (j == previous.size()) break;
        if (previous[j].frameNumber == pose.frameNumber) {
            matched.push_back({pose.position, previous[j].position, pose.orientation, previous[j].orientation});
            // The remembered pose is carried on, not the trail's revised one, so later calls still
            // compare with the pose as it was first recorded.
            building.push_back(previous[j]);
        }
    }
    building.push_back({newest.frameNumber, newest.position, newest.orientation});

    double pathLength = 0.0;
    for (std::size_t m = 1; m < matched.size(); ++m) {
        pathLength += (matched[m].newPosition - matched[m - 1].newPosition).norm();
    }
    pathLength = std::max(settings.trailMatchMinLength, pathLength);

    const std::size_t n = matched.size();
    if (n >= 2) {
        const double jump = (matched[n - 1].previousPosition - matched[n - 2].previousPosition).norm();
        if (jump / pathLength >= settings.trailMatchJumpRatio) {
            // This empties `matched` too, so the test below returns without a judgement and the
            // next call starts with no remembered poses.
            clear();
            result.cleared = true;
        }
    }
    // Written as a negation so that a NaN dt is turned away as well.
    if (matched.size() < 2 || pathLength < 0.001 || !(dt > 0.0)) {
        previous.swap(building);
        return result;
    }

    const Match &r = matched.back();
    const util::QuaternionWxyz aligned = util::yawAlignedRotation(r.newOrientation, r.previousOrientation);
    // Turns offsets from the new trail's world axes into those of the remembered one, so that a
    // change of heading is not counted as error.
    const Eigen::Matrix3d m =
        util::quaternionToRotationMatrix(r.previousOrientation).transpose() * util::quaternionToRotationMatrix(aligned);
    double largest = 0.0;
    Eigen::Vector3d newerP = Eigen::Vector3d::Zero();
    Eigen::Vector3d newerQ = Eigen::Vector3d::Zero();
    for (std::size_t k = matched.size() - 1; k-- > 0;) {
        const Eigen::Vector3d p = matched[k].previousPosition - r.previousPosition;
        const Eigen::Vector3d q = m * (matched[k].newPosition - r.newPosition);
        // Only the change since the neighbouring newer pair counts, so steady drift does not add
        // up: offsets that differ by 0.1 and then 0.2 in one direction over a 2 m path give 0.05
        // for each segment.
        const Eigen::Vector3d segmentError = (p - newerP) - (q - newerQ);
        largest = std::max(largest, segmentError.norm() / pathLength);
        newerP = p;
        newerQ = q;
    }
    result.judged = true;
    result.error = largest;
    previous.swap(building);
    return result;
}

} // namespace odometry
