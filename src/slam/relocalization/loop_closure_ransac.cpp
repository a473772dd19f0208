// Loop-closure check of descriptor matches by an absolute-pose RANSAC.

#include "slam/relocalization/loop_closure_ransac.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "tracker/consensus/find_pose.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>

namespace slam {
namespace {

// Turns matches into 2-D to 3-D correspondences, lets the pose finder estimate a pose with its
// inliers, and maps those inliers back to the matches. The buffers below are members so that their
// memory is reused; ransac clears or overwrites them, so one instance cannot serve two calls at
// once.
class LoopClosureRansacImpl final : public LoopClosureRansac {
public:
    LoopClosureRansacImpl(const odometry::Parameters &parameters, DebugPublisher *debugPublisher)
        : minInliers(parameters.slam.loopClosureMinInliers),
          poseFinder(util::FindPose::create(parameters, parameters.slam.loopClosureMinInliers, true)),
          debugPublisher(debugPublisher) {}

    void ransac(const Map &map, const KeyFrame &keyFrame, const Camera &camera, std::vector<cv::DMatch> &matches,
                Result &result) override {
        // The order set here carries through the correspondences and inliers to the final cut,
        // where the closest match wins a point. The stable sort keeps matches of equal distance in
        // their incoming order, so ties resolve repeatably.
        std::stable_sort(matches.begin(), matches.end(),
                         [](const cv::DMatch &a, const cv::DMatch &b) { return a.distance < b.distance; });
        result.reset();
        correspondences.clear();
        cameraPoints.clear();
        sourceMatch.clear();

        const util::SE3d worldToCamera = camera.pose * keyFrame.pose.inverse();
        // correspondences, cameraPoints and sourceMatch grow together, one entry per usable match,
        // so an index into one fits the others. If match 1 of 0, 1 and 2 is skipped, sourceMatch
        // is {0, 2} and inlier 1 means match 2.
        for (std::size_t i = 0; i < matches.size(); ++i) {
            const Observation *observation = findOwnObservation(map, keyFrame.id, matches[i].queryIdx);
            if (!observation || observation->measurements.empty()) continue;
            const Observation::Measurement &measurement = observation->measurements.front();
            if (measurement.cameraId != camera.id || !camera.model) continue;
            Eigen::Vector2d normalized;
            if (!camera.model->undistortedToNormalized({measurement.x, measurement.y}, normalized)) continue;
            correspondences.push_back({normalized, map.mapPoint(matches[i].trainIdx).position});
            cameraPoints.push_back(worldToCamera * map.mapPoint(matches[i].queryIdx).position);
            sourceMatch.push_back(static_cast<int>(i));
        }

        const bool found =
            poseFinder->find(correspondences, cameraPoints, worldToCamera.matrix(), estimate, consensus::RANSAC);
        // Set before the inlier count is checked, so success can be true while matches comes back
        // empty; a caller has to look at both.
        result.success = estimate.pnpRefined || estimate.pointAligned;
        if (debugPublisher) {
            result.ransacPoseInverse = estimate.ransacPoseInverse;
            result.alignedPoseInverse = estimate.alignedPoseInverse;
            result.pnpRefined = estimate.pnpRefined;
            result.pointAligned = estimate.pointAligned;
        }
        if (!found) {
            matches.clear();
            return;
        }
        // Runs before matches is cut, because sourceMatch indexes the full sorted list; estimates
        // with too few inliers are recorded as well.
        if (debugPublisher) recordMatches(map, keyFrame, camera, matches, result);
        // Counts inliers before repeated points are removed, so fewer than minInliers matches can
        // be returned: 15 inliers of which 2 reuse a point leave 13.
        if (estimate.inliers.size() < minInliers) {
            matches.clear();
            return;
        }

        result.pose = util::SE3d::fromMatrix(estimate.pose);
        kept.clear();
        for (int inlier : estimate.inliers) kept.push_back(matches[static_cast<std::size_t>(sourceMatch[inlier])]);
        // Inlier indices ascend and correspondences follow the sorted
        // matches, so `kept` is still sorted by distance: the first use of a
        // point is its best.
        usedIds.clear();
        matches.clear();
        // A dropped match does not reserve its points. For (query, train) pairs (7, 3), (7, 4),
        // (8, 4) in this order, the second falls because 7 is used, and the third stays because 4
        // is still free. One set holds both kinds of id, so a point used as a query cannot return
        // as a candidate either.
        for (const cv::DMatch &match : kept) {
            if (usedIds.contains(match.trainIdx) || usedIds.contains(match.queryIdx)) continue;
            usedIds.insert(match.trainIdx);
            usedIds.insert(match.queryIdx);
            matches.push_back(match);
        }
    }

private:
    static const Observation *findOwnObservation(const Map &map, int keyFrameId, int mapPointId) {
        if (!map.hasObservation(keyFrameId, mapPointId)) return nullptr;
        return &map.observation(keyFrameId, mapPointId);
    }

    void recordMatches(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                       const std::vector<cv::DMatch> &matches, Result &result) const {
        const util::SE3d found = util::SE3d::fromMatrix(estimate.pose);
        // Query points are in the key frame's (drifted) map: into its camera
        // by the predicted pose, then out into the candidates' world by the
        // found one, so that an inlier lands on its candidate.
        const util::SE3d toWorld = found.inverse() * camera.pose * keyFrame.pose.inverse();
        result.foundTransform = estimate.pose.cast<float>();
        // A match that gave no correspondence still gets a record, marked as no inlier.
        std::vector<bool> inlier(matches.size(), false);
        for (int index : estimate.inliers) inlier[static_cast<std::size_t>(sourceMatch[index])] = true;
        for (std::size_t i = 0; i < matches.size(); ++i) {
            Result::MatchRecord record;
            record.candidatePosition = map.mapPoint(matches[i].trainIdx).position.cast<float>();
            const Eigen::Vector3d query = map.mapPoint(matches[i].queryIdx).position;
            record.queryPosition = query.cast<float>();
            record.movedQueryPosition = (toWorld * query).cast<float>();
            record.inlier = inlier[i];
            result.matchRecords.push_back(record);
        }
    }

    const unsigned minInliers;
    std::unique_ptr<util::FindPose> poseFinder;
    DebugPublisher *debugPublisher;
    std::vector<consensus::FeatureCorrespondence2D3D> correspondences;
    std::vector<Eigen::Vector3d> cameraPoints;
    // For each correspondence, the index of the sorted match it came from.
    std::vector<int> sourceMatch;
    std::vector<cv::DMatch> kept;
    absl::flat_hash_set<int> usedIds;
    util::FindPose::Result estimate;
};

} // namespace

// pose is left as it was, so it means something only after a run that returned matches.
void LoopClosureRansac::Result::reset() {
    success = false;
    matchRecords.clear();
    foundTransform.setIdentity();
    ransacPoseInverse.setIdentity();
    alignedPoseInverse.setIdentity();
    pnpRefined = false;
    pointAligned = false;
}

LoopClosureRansac::~LoopClosureRansac() = default;

std::unique_ptr<LoopClosureRansac> LoopClosureRansac::build(const odometry::Parameters &parameters,
                                                            DebugPublisher *debugPublisher) {
    return std::make_unique<LoopClosureRansacImpl>(parameters, debugPublisher);
}

} // namespace slam
