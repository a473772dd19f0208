#ifndef ORVANTA_TRACKER_RANSAC_UPRIGHT_RANSAC_H
#define ORVANTA_TRACKER_RANSAC_UPRIGHT_RANSAC_H

// Stereo check with a known vertical: tracks of an overlapping camera pair
// are triangulated in the previous frame, their current rays taken in the
// first camera, and both brought into world-parallel axes with the predicted
// camera orientations. What remains between the frames is a rotation about
// the vertical and a translation, fixed in closed form by two tracks and
// fitted by sample consensus.

#include "tracker/consensus/sample_consensus.h"
#include "tracker/ransac/track_ransac.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <memory>
#include <vector>

namespace tracker {

struct UprightCorrespondence {
    // The track's point in the previous frame, in world-parallel axes.
    Eigen::Vector3d point;
    // Its current viewing ray (unit length), in world-parallel axes.
    Eigen::Vector3d ray;
};

// A consistent correspondence has rotation * point + translation along +ray.
struct UprightPose {
    Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity(); // about the vertical
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

class UprightEstimator : public consensus::Estimator<UprightCorrespondence, UprightPose> {
public:
    explicit UprightEstimator(const Eigen::Vector3d &verticalAxis = Eigen::Vector3d::UnitZ()) : axis(verticalAxis) {}
    double minimalSampleSize() const override { return 2; }
    bool estimateFromSample(const std::vector<UprightCorrespondence> &sample,
                            std::vector<UprightPose> *poses) const override;
    bool refine(const std::vector<UprightCorrespondence> &, UprightPose *) const override { return true; }
    // 1 − cosine of the angle between the observed and the predicted ray.
    double datumError(const UprightCorrespondence &correspondence, const UprightPose &pose) const override;
    bool isModelValid(const UprightPose &) const override { return true; }

private:
    Eigen::Vector3d axis;
};

// Closed-form two-point solver about the vertical axis u: writes up to two
// poses into the arrays and returns their number.
int solveUprightTwoPoint(const Eigen::Vector3d &u, const Eigen::Vector3d &point1, const Eigen::Vector3d &point2,
                         const Eigen::Vector3d &ray1, const Eigen::Vector3d &ray2, Eigen::Quaterniond rotations[2],
                         Eigen::Vector3d translations[2]);
// Its first step: the depths along the rays (a quadratic in the second one),
// keeping solutions with both depths positive. Needs u · ray1 ≠ 0.
int solveUprightTwoPointDepths(const Eigen::Vector3d &u, const Eigen::Vector3d &point1, const Eigen::Vector3d &point2,
                               const Eigen::Vector3d &ray1, const Eigen::Vector3d &ray2,
                               Eigen::Quaterniond rotations[2], Eigen::Vector3d translations[2]);
// Its second step: the pose that puts the points at the given depths.
void uprightPoseFromDepths(const Eigen::Vector3d &u, const Eigen::Vector3d &point1, const Eigen::Vector3d &point2,
                           const Eigen::Vector3d &ray1, const Eigen::Vector3d &ray2, double depth1, double depth2,
                           Eigen::Quaterniond &rotation, Eigen::Vector3d &translation);

class StereoUpright2p {
public:
    // Keeps no reference to `parameters`.
    static std::unique_ptr<StereoUpright2p> build(const odometry::Parameters &parameters);
    virtual ~StereoUpright2p();

    // Frame pairs: (camera A, camera B) at the previous and current frame.
    // Point lists: entry 0 camera A's previous and current points, entry 1
    // camera B's, one entry per stereo track. cameraPoses: camera A's
    // camera-to-world poses at the previous frame and predicted at the
    // current one (only their rotations are read; the world's third axis is
    // vertical). On success sets the bit of every inlier track, writes the
    // result's model and inlier count and returns true; otherwise writes
    // nothing.
    virtual bool estimate(const RansacFrameList &previousFramePair, const RansacFrameList &currentFramePair,
                          const std::vector<RansacPointListPair> &pointListPairs, const RansacCameraPoses &cameraPoses,
                          RansacPipeline::Result &result, std::vector<bool> &inlierBits) = 0;
};

} // namespace tracker

#endif
