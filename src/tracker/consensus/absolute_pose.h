#ifndef ORVANTA_TRACKER_CONSENSUS_ABSOLUTE_POSE_H
#define ORVANTA_TRACKER_CONSENSUS_ABSOLUTE_POSE_H

// Pose of a calibrated camera from 2D-3D matches: the closed-form
// perspective-three-point solver and a sample-consensus estimator over it
// that keeps its driver between estimates.

#include "tracker/consensus/sample_consensus.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace consensus {

struct FeatureCorrespondence2D3D {
    Eigen::Vector2d feature; // normalised image point: the ray is (x, y, 1)
    Eigen::Vector3d worldPoint;
};

// A world point X has camera coordinates rotation * (X - position).
struct CalibratedAbsolutePose {
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Zero();
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

class ReusableCalibratedAbsolutePoseEstimator {
public:
    // The options are kept by reference and must outlive the estimator.
    static std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator> build(const SampleConsensusOptions &options,
                                                                          SampleConsensusType type);
    virtual ~ReusableCalibratedAbsolutePoseEstimator() = default;
    // Needs at least 3 data. The pose is written only when a candidate was
    // found; the summary's inliers are those of whatever the pose holds after.
    virtual bool estimate(const std::vector<FeatureCorrespondence2D3D> &data, CalibratedAbsolutePose *pose,
                          SampleConsensusSummary *summary) = 0;
};

// Up to four poses from three matches; candidate i maps a world point X to
// rotations[i] * X + translations[i]. False when there is none (including
// collinear world points).
bool threePointAbsolutePose(const Eigen::Vector2d features[3], const Eigen::Vector3d worldPoints[3],
                            std::vector<Eigen::Matrix3d> *rotations, std::vector<Eigen::Vector3d> *translations);

// Squared normalised reprojection error of one match; the sign of the depth
// plays no part.
double absolutePoseError(const FeatureCorrespondence2D3D &datum, const CalibratedAbsolutePose &pose);

} // namespace consensus

#endif
