#include "tracker/consensus/find_pose.h"

#include "tracker/consensus/least_squares_absolute_pose.h"
#include "util/base/error.h"

#include <Eigen/LU>
#include <Eigen/SVD>

#include <algorithm>
#include <limits>

namespace util {
namespace {

Eigen::Matrix4d poseMatrix(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.topLeftCorner<3, 3>() = rotation;
    pose.topRightCorner<3, 1>() = translation;
    return pose;
}

// A refined pose may stand in for the best-fitting one when its summed
// squared reprojection error is at most twice the best (noise alone moves the
// minima that little); the floor keeps noise-free data from comparing
// rounding errors.
constexpr double FITTING_COST_RATIO = 2.0;
constexpr double FITTING_COST_FLOOR = 1e-12;

class FindPoseImplementation : public FindPose {
public:
    FindPoseImplementation(const odometry::Parameters &parameters, std::uint32_t minInliers, bool relaxedInlierRatio)
        : refineNonMinimal(parameters.core.findPoseRefineNonMinimal),
          alignPointSets(parameters.core.findPoseAlignPointSets), minInliers(minInliers) {
        const odometry::ParametersTracker &tracker = parameters.tracker;
        options.rng =
            std::make_shared<consensus::RandomNumberGenerator>(static_cast<std::uint32_t>(tracker.ransacSeed));
        options.errorThreshold = tracker.absolutePoseRansacThreshold;
        options.failureProbability = tracker.absolutePoseRansacFailureProbability;
        options.minInlierRatio = relaxedInlierRatio ? 0.01 : tracker.ransacMinInlierRatio;
        options.maxIterations = tracker.absolutePoseRansacMaxIterations;
        options.minIterations = tracker.absolutePoseRansacMinIterations;
        options.useMle = tracker.absolutePoseRansacMle;
    }

    bool find(const std::vector<consensus::FeatureCorrespondence2D3D> &matches,
              const std::vector<Eigen::Vector3d> &points, const Eigen::Matrix4d &prior, Result &result,
              consensus::SampleConsensusKind kind) override {
        if (matches.size() < minInliers) return false;
        result = Result();
        if (matches.size() < 3) return false;
        if (alignPointSets && points.size() != matches.size()) {
            throwError("FindPose: got %zu 3-D points for %zu matches", points.size(), matches.size());
        }

        if (!estimator) estimator = consensus::ReusableCalibratedAbsolutePoseEstimator::build(options, kind);
        // The estimator scores this pose when it finds no candidate: all
        // zeros has no inliers.
        consensus::CalibratedAbsolutePose ransacPose;
        consensus::SampleConsensusSummary summary;
        if (!estimator->estimate(matches, &ransacPose, &summary)) return false;
        result.inliers = summary.inliers;
        if (result.inliers.size() < minInliers) return false;
        result.pose = poseMatrix(ransacPose.rotation, -ransacPose.rotation * ransacPose.position);
        result.ransacPoseInverse = result.pose.inverse().cast<float>();

        if (refineNonMinimal && result.inliers.size() >= 4 && refine(matches, prior, result)) return true;
        if (alignPointSets) return align(matches, points, result);
        return !refineNonMinimal;
    }

private:
    // The least-squares pose over the inliers that is nearest the prior,
    // among those that fit them about as well as the best.
    bool refine(const std::vector<consensus::FeatureCorrespondence2D3D> &matches, const Eigen::Matrix4d &prior,
                Result &result) {
        features.clear();
        worldPoints.clear();
        for (int index : result.inliers) {
            features.push_back(matches[index].feature);
            worldPoints.push_back(matches[index].worldPoint);
        }
        rotations.clear();
        translations.clear();
        consensus::solveAbsolutePose(features, worldPoints, options.rng->randVector4(), &rotations, &translations);

        candidatePoses.clear();
        candidateCosts.clear();
        for (std::size_t i = 0; i < rotations.size(); ++i) {
            const Eigen::Matrix4d pose = poseMatrix(rotations[i].toRotationMatrix(), translations[i]);
            // Never trade a good RANSAC pose for a non-finite one.
            if (!pose.allFinite()) continue;
            const bool inFront = std::none_of(worldPoints.begin(), worldPoints.end(), [&](const Eigen::Vector3d &x) {
                return (pose.topLeftCorner<3, 3>() * x + pose.topRightCorner<3, 1>()).z() < 0;
            });
            if (!inFront) continue;
            candidatePoses.push_back(pose);
            candidateCosts.push_back(reprojectionCost(pose));
        }
        if (candidatePoses.empty()) return false;

        // The solver also returns stationary points that fit the inliers far
        // worse than its minimum; the prior (a prediction that may have
        // drifted far, as when relocalising) only chooses among the poses
        // that fit about as well as the best one.
        const double bestCost = *std::min_element(candidateCosts.begin(), candidateCosts.end());
        const double acceptedCost = FITTING_COST_RATIO * bestCost + FITTING_COST_FLOOR;
        const Eigen::Vector3d priorTranslation = prior.topRightCorner<3, 1>();
        std::size_t best = 0;
        double bestDistance = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < candidatePoses.size(); ++i) {
            if (!(candidateCosts[i] <= acceptedCost)) continue;
            const double distance = (candidatePoses[i].topRightCorner<3, 1>() - priorTranslation).squaredNorm();
            if (distance < bestDistance) {
                bestDistance = distance;
                best = i;
            }
        }
        result.pose = candidatePoses[best];
        result.pnpRefined = true;
        return true;
    }

    // Sum of squared reprojection errors (normalised image coordinates) of
    // the collected inliers under a pose that has them all in front.
    double reprojectionCost(const Eigen::Matrix4d &pose) const {
        double cost = 0;
        for (std::size_t k = 0; k < features.size(); ++k) {
            const Eigen::Vector3d x = pose.topLeftCorner<3, 3>() * worldPoints[k] + pose.topRightCorner<3, 1>();
            cost += (x.head<2>() / x.z() - features[k]).squaredNorm();
        }
        return cost;
    }

    // The rigid transform that carries the inliers' world points onto their
    // camera-frame points, leaving out points far beyond the typical distance.
    bool align(const std::vector<consensus::FeatureCorrespondence2D3D> &matches,
               const std::vector<Eigen::Vector3d> &points, Result &result) {
        double inverseDistanceSum = 0;
        for (const auto &match : matches) inverseDistanceSum += 1 / std::max(match.worldPoint.norm(), 0.001);
        // Twice the harmonic mean of the world points' distances from the origin.
        const double limit = 2 / (inverseDistanceSum / static_cast<double>(matches.size()));
        const double squaredLimit = limit * limit;

        kept.clear();
        for (int index : result.inliers) {
            const double squared = std::max(matches[index].worldPoint.squaredNorm(), points[index].squaredNorm());
            if (!(squared > squaredLimit)) kept.push_back(index);
        }
        if (kept.size() < minInliers || kept.empty()) return false;

        Eigen::Vector3d centroidX = Eigen::Vector3d::Zero(), centroidY = Eigen::Vector3d::Zero();
        for (int index : kept) {
            centroidX += matches[index].worldPoint;
            centroidY += points[index];
        }
        centroidX /= static_cast<double>(kept.size());
        centroidY /= static_cast<double>(kept.size());
        Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
        for (int index : kept) {
            covariance += (matches[index].worldPoint - centroidX) * (points[index] - centroidY).transpose();
        }
        const Eigen::Matrix4d aligned = rigidTransformFromCovariance(covariance, centroidX, centroidY);
        if (!aligned.allFinite()) return false;
        result.pose = aligned;
        result.pointAligned = true;
        result.alignedPoseInverse = aligned.inverse().cast<float>();
        return true;
    }

    const bool refineNonMinimal;
    const bool alignPointSets;
    const std::uint32_t minInliers;
    // Declared before the estimator, which keeps a reference to them.
    consensus::SampleConsensusOptions options;
    std::unique_ptr<consensus::ReusableCalibratedAbsolutePoseEstimator> estimator;
    // Reused by every call.
    std::vector<Eigen::Vector2d> features;
    std::vector<Eigen::Vector3d> worldPoints;
    consensus::QuaternionList rotations;
    std::vector<Eigen::Vector3d> translations;
    std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>> candidatePoses;
    std::vector<double> candidateCosts;
    std::vector<int> kept;
};

} // namespace

std::unique_ptr<FindPose> FindPose::create(const odometry::Parameters &parameters, std::uint32_t minInliers,
                                           bool relaxedInlierRatio) {
    return std::make_unique<FindPoseImplementation>(parameters, minInliers, relaxedInlierRatio);
}

Eigen::Matrix4d rigidTransformFromCovariance(const Eigen::Matrix3d &covariance, const Eigen::Vector3d &centroidX,
                                             const Eigen::Vector3d &centroidY) {
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(covariance, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d rotation = svd.matrixV() * svd.matrixU().transpose();
    if (rotation.determinant() < 0) {
        rotation = svd.matrixV() * Eigen::Vector3d(1, 1, -1).asDiagonal() * svd.matrixU().transpose();
    }
    return poseMatrix(rotation, centroidY - rotation * centroidX);
}

} // namespace util
