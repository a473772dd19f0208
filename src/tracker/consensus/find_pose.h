#ifndef ORVANTA_TRACKER_CONSENSUS_FIND_POSE_H
#define ORVANTA_TRACKER_CONSENSUS_FIND_POSE_H

// Camera pose from matches between normalised image points and 3-D points:
// absolute-pose RANSAC, then, as the parameters ask, a least-squares
// refinement over the inliers or an alignment of the two 3-D point sets.

#include "parameters/parameters.h"
#include "tracker/consensus/absolute_pose.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace util {

class FindPose {
public:
    struct Result {
        // World-to-camera: a world point X is at R X + t in the camera.
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        std::vector<int> inliers; // indices into the matches
        bool pnpRefined = false; // pose from the least-squares refinement
        bool pointAligned = false; // pose from the point-set alignment
        Eigen::Matrix4f ransacPoseInverse = Eigen::Matrix4f::Identity();
        Eigen::Matrix4f alignedPoseInverse = Eigen::Matrix4f::Identity();
    };

    // Copies what it needs of the parameters. Reseeds the calling thread's
    // random engine with the tracker's seed. relaxedInlierRatio starts the
    // RANSAC budget from an inlier ratio of 0.01 instead of the parameter.
    static std::unique_ptr<FindPose> create(const odometry::Parameters &parameters, std::uint32_t minInliers,
                                            bool relaxedInlierRatio);
    virtual ~FindPose() = default;

    // matches: image point and world point X per match; points: the same
    // point Y in the camera's own frame, one per match (read by the
    // alignment); prior: the caller's world-to-camera estimate, which picks
    // among the refinement candidates that fit the inliers about as well as
    // the best one. `kind` is read by the first call only.
    // False when no pose with enough inliers was found; nothing is printed.
    virtual bool find(const std::vector<consensus::FeatureCorrespondence2D3D> &matches,
                      const std::vector<Eigen::Vector3d> &points, const Eigen::Matrix4d &prior, Result &result,
                      consensus::SampleConsensusKind kind) = 0;
};

// The least-squares rigid transform that maps X to Y, from the
// cross-covariance M = Σ (X - cX)(Y - cY)ᵀ and the centroids: X goes to
// R (X - cX) + cY with R a proper rotation (never a reflection).
Eigen::Matrix4d rigidTransformFromCovariance(const Eigen::Matrix3d &covariance, const Eigen::Vector3d &centroidX,
                                             const Eigen::Vector3d &centroidY);

} // namespace util

#endif
