#ifndef ORVANTA_TRACKER_CONSENSUS_RELATIVE_POSE_H
#define ORVANTA_TRACKER_CONSENSUS_RELATIVE_POSE_H

// Relative pose of two calibrated views from normalised point matches: the
// five-point essential-matrix solver (action-matrix form), the split of an
// essential matrix into poses, and sample consensus over them.

#include "tracker/consensus/sample_consensus.h"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <vector>

namespace consensus {

struct FeatureCorrespondence {
    Eigen::Vector2d point1; // normalised, first view
    Eigen::Vector2d point2; // normalised, second view
};

// A point X in the first camera's frame is rotation * (X - position) in the
// second's; position has unit length; essentialMatrix is defined up to scale.
struct RelativePose {
    Eigen::Matrix3d essentialMatrix = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// Polynomials in x, y, z. Linear: x, y, z, 1. Quadratic: x², xy, y², xz, yz,
// z², x, y, z, 1. Cubic: x³, x²y, xy², y³, x²z, xyz, y²z, xz², yz², z³, then
// the quadratic monomials.
using LinearPolynomial = Eigen::Matrix<double, 4, 1>;
using QuadraticPolynomial = Eigen::Matrix<double, 10, 1>;
using CubicPolynomial = Eigen::Matrix<double, 20, 1>;
// Entry [r][c] is E(r, c) as a linear polynomial.
using EssentialPolynomialMatrix = std::array<std::array<LinearPolynomial, 3>, 3>;

QuadraticPolynomial multiplyLinearPolynomials(const LinearPolynomial &a, const LinearPolynomial &b);
CubicPolynomial multiplyQuadraticByLinear(const QuadraticPolynomial &a, const LinearPolynomial &b);

// The nine cubics of 2 E Eᵀ E - tr(E Eᵀ) E, entry (i, j) at 3i + j.
std::array<CubicPolynomial, 9> essentialTracePolynomials(const EssentialPolynomialMatrix &e);
CubicPolynomial essentialDeterminantPolynomial(const EssentialPolynomialMatrix &e);
Eigen::Matrix<double, 10, 20> buildEssentialConstraintMatrix(const EssentialPolynomialMatrix &e);

// Essential matrices consistent with the matches (five for the minimal case;
// other counts take the least-squares null space). Appends; false when none.
bool computeEssentialMatrices(const std::vector<Eigen::Vector2d> &points1, const std::vector<Eigen::Vector2d> &points2,
                              std::vector<Eigen::Matrix3d> *essentialMatrices);

// The two rotations and the unit baseline direction of an essential matrix.
void essentialMatrixToRotations(const Eigen::Matrix3d &essentialMatrix, Eigen::Matrix3d *rotation1,
                                Eigen::Matrix3d *rotation2, Eigen::Vector3d *translation);

// True when the match triangulates (mid-point) at positive depth on both rays.
bool isInFrontOfBothCameras(const FeatureCorrespondence &correspondence, const Eigen::Matrix3d &rotation,
                            const Eigen::Vector3d &position);

// Of the four poses of E, the first with most matches in front of both
// cameras; returns that count.
int selectPoseFromEssentialMatrix(const Eigen::Matrix3d &essentialMatrix,
                                  const std::vector<FeatureCorrespondence> &correspondences, Eigen::Matrix3d *rotation,
                                  Eigen::Vector3d *position);

// (q2ᵀ E q1)² over the squared norms of the first two entries of E q1 and Eᵀ q2.
double squaredSampsonError(const Eigen::Matrix3d &essentialMatrix, const Eigen::Vector2d &point1,
                           const Eigen::Vector2d &point2);

// Error of one match: the largest finite double when it does not triangulate
// in front of both cameras, else its squared Sampson distance.
double relativePoseError(const FeatureCorrespondence &correspondence, const RelativePose &pose);

// Candidate poses of a minimal sample (at least four of its matches in front
// of both cameras). Appends; false when none.
bool relativePosesFromSample(const std::vector<FeatureCorrespondence> &sample, std::vector<RelativePose> *poses);

// Sample consensus over the five-point solver; needs at least five matches.
// False only when the data cannot be sampled; judge success by the inliers.
bool runRelativePoseRansac(const SampleConsensusOptions &options, const SampleConsensusType &type,
                           const std::vector<FeatureCorrespondence> &correspondences, RelativePose *bestPose,
                           SampleConsensusSummary *summary);

// runRelativePoseRansac kept from call to call, so that its sampler, scores
// and buffers are made once (a tracker runs it on every frame). Each call
// gives what runRelativePoseRansac gives with the same options, whose
// generator (options.rng) both draw from; without one, the sampler's own
// generator carries on from the previous call.
class ReusableRelativePoseEstimator {
public:
    // The options are kept by reference and must outlive the estimator.
    static std::unique_ptr<ReusableRelativePoseEstimator> build(const SampleConsensusOptions &options,
                                                                SampleConsensusType type);
    virtual ~ReusableRelativePoseEstimator() = default;
    virtual bool estimate(const std::vector<FeatureCorrespondence> &correspondences, RelativePose *bestPose,
                          SampleConsensusSummary *summary) = 0;
};

} // namespace consensus

#endif
