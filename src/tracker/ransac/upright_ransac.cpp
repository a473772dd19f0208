/*
 * Fits a rotation about the vertical plus a translation to stereo tracks. Each call triangulates
 * the tracks in the previous frame, turns points and current rays into world-parallel axes and
 * hands them to a consensus driver, which gets candidate poses from two-track samples and scores
 * them by ray angle. The solver first finds the depths along the two rays, then the pose that
 * these depths imply. Tracks that cannot be used are skipped, so a separate index list leads from
 * inliers back to tracks.
 */
#include "tracker/ransac/upright_ransac.h"

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/consensus/polynomial.h"
#include "tracker/consensus/sample_consensus_estimator.h"
#include "tracker/ransac/triangulation.h"
#include "util/math/pose_math.h"
#include "util/math/quaternion.h"

#include <cmath>

namespace tracker {
namespace {

// Smallest vertical component of a ray that the solver accepts as a divisor.
constexpr double PARALLEL_TO_HORIZON = 1e-9;

// A zero vector comes back unchanged instead of as NaN, which keeps the dot products built on it
// finite.
Eigen::Vector3d normalizedIfNonZero(const Eigen::Vector3d &v) {
    const double length = v.norm();
    return length > 0 ? Eigen::Vector3d(v / length) : v;
}

Eigen::Vector2d pointVector(const Feature::Point &point) { return Eigen::Vector2d(point.x, point.y); }

class StereoUpright2pImplementation : public StereoUpright2p {
public:
    explicit StereoUpright2pImplementation(const odometry::Parameters &parameters) {
        const odometry::ParametersTracker &tracker = parameters.tracker;
        // Created once per object and held in the options; estimate does not seed it again.
        options.rng =
            std::make_shared<consensus::RandomNumberGenerator>(static_cast<std::uint32_t>(tracker.ransacSeed));
        // The angle is in degrees and becomes 1 − cosine, the unit of datumError, so the two
        // compare directly: 60 degrees would give 0.5.
        options.errorThreshold = 1 - std::cos(tracker.uprightRansacAngle / 180 * M_PI);
        options.failureProbability = tracker.uprightRansacFailureProbability;
        options.minInlierRatio = tracker.ransacMinInlierRatio;
        options.minIterations = tracker.uprightRansacMinIterations;
        options.maxIterations = tracker.uprightRansacMaxIterations;
        options.useMle = tracker.uprightRansacMle;
        options.iterationBoundExtraDatum = false;
    }

    bool estimate(const RansacFrameList &previousFramePair, const RansacFrameList &currentFramePair,
                  const std::vector<RansacPointListPair> &pointListPairs, const RansacCameraPoses &cameraPoses,
                  RansacPipeline::Result &result, std::vector<bool> &inlierBits) override {
        const RansacFrame &previousA = *previousFramePair.at(0);
        const RansacFrame &previousB = *previousFramePair.at(1);
        const Camera &currentCameraA = currentFramePair.at(0)->cameraModel();
        const RansacPointList &previousPointsA = *pointListPairs.at(0).previous;
        const RansacPointList &currentPointsA = *pointListPairs.at(0).current;
        const RansacPointList &previousPointsB = *pointListPairs.at(1).previous;

        // Camera B to IMU, then IMU to camera A: the direction triangulateTwoViews expects, which
        // leaves the points in camera A's coordinates.
        const Eigen::Matrix4d bToA = previousA.imuToCamera * util::invertTransform(previousB.imuToCamera);
        const Eigen::Matrix3d previousRotation = cameraPoses[0].topLeftCorner<3, 3>();
        const Eigen::Matrix3d currentRotation = cameraPoses[1].topLeftCorner<3, 3>();

        correspondences.clear();
        positions.clear();
        for (std::size_t i = 0; i < previousPointsA.size(); ++i) {
            Eigen::Vector2d a, b;
            if (!previousA.cameraModel().pixelToNormalized(pointVector(previousPointsA[i]), a)) continue;
            if (!previousB.cameraModel().pixelToNormalized(pointVector(previousPointsB.at(i)), b)) continue;
            Eigen::Vector3d p;
            if (!odometry::triangulateTwoViews(a, b, bToA, p)) continue;
            if (!(1 / p.z() > 0)) continue;
            // Undoes the (X/Z, Y/Z, 1/Z) form: p = (0.5, 0.25, 0.5) has depth 2 and becomes (1,
            // 0.5, 2).
            const Eigen::Vector3d point(p.x() / p.z(), p.y() / p.z(), 1 / p.z());
            Eigen::Vector3d ray;
            if (!currentCameraA.pixelToRay(pointVector(currentPointsA.at(i)), ray)) continue;
            // Only rotations are applied, so the point stays relative to the previous camera
            // centre and the ray to the current one. The camera's displacement is therefore left
            // for the fitted translation to absorb.
            correspondences.push_back({previousRotation * point, currentRotation * ray});
            positions.push_back(i);
        }
        // The solver needs two tracks; leaving here keeps the result and the bits untouched.
        if (correspondences.size() < 2) return false;

        const UprightEstimator estimator(Eigen::Vector3d::UnitZ());
        const auto driver = consensus::initializeSampleConsensus(consensus::RANSAC, options, estimator);
        // Scored when no sample yields a candidate; the identity explains no
        // track with a real baseline.
        UprightPose pose;
        consensus::SampleConsensusSummary summary;
        if (!driver->estimate(correspondences, &pose, &summary)) return false;
        result.inlierCount = summary.inliers.size();
        // Inliers index the filtered list. If track 1 of three was skipped, positions is {0, 2}
        // and inlier 1 sets bit 2. Bits are only ever set here, so the caller must supply them
        // cleared and long enough for every track.
        for (const int k : summary.inliers) inlierBits.at(positions[k]) = true;
        result.model = RansacPipeline::Model::UPRIGHT;
        return true;
    }

private:
    consensus::SampleConsensusOptions options;
    // Entry k of this list and of positions belongs to the same track, so both must be filled
    // together. They are refilled by each estimate call, so one object cannot serve two calls at
    // once.
    std::vector<UprightCorrespondence> correspondences;
    std::vector<std::uint64_t> positions;
};

} // namespace

// Reads exactly two correspondences and appends zero to two poses; false tells the caller that the
// sample gave none.
bool UprightEstimator::estimateFromSample(const std::vector<UprightCorrespondence> &sample,
                                          std::vector<UprightPose> *poses) const {
    Eigen::Quaterniond rotations[2];
    Eigen::Vector3d translations[2];
    const int count = solveUprightTwoPoint(axis, sample[0].point, sample[1].point, sample[0].ray, sample[1].ray,
                                           rotations, translations);
    for (int i = 0; i < count; ++i) poses->push_back({rotations[i], translations[i]});
    return count > 0;
}

// Runs from 0 for matching directions through 1 at a right angle to 2 for opposite ones. A
// predicted point at the camera centre has no direction and scores 1.
double UprightEstimator::datumError(const UprightCorrespondence &correspondence, const UprightPose &pose) const {
    const Eigen::Vector3d predicted = pose.rotation.toRotationMatrix() * correspondence.point + pose.translation;
    return 1 - normalizedIfNonZero(correspondence.ray).dot(normalizedIfNonZero(predicted));
}

int solveUprightTwoPoint(const Eigen::Vector3d &u, const Eigen::Vector3d &point1, const Eigen::Vector3d &point2,
                         const Eigen::Vector3d &ray1, const Eigen::Vector3d &ray2, Eigen::Quaterniond rotations[2],
                         Eigen::Vector3d translations[2]) {
    if (std::abs(u.dot(ray1)) >= PARALLEL_TO_HORIZON) {
        return solveUprightTwoPointDepths(u, point1, point2, ray1, ray2, rotations, translations);
    }
    // The depth step divides by the vertical component of its first ray, so a horizontal first ray
    // is swapped with the second. Points and rays must be swapped together; the pose does not
    // depend on their order. With both rays horizontal there is no solution.
    if (std::abs(u.dot(ray2)) > PARALLEL_TO_HORIZON) {
        return solveUprightTwoPointDepths(u, point2, point1, ray2, ray1, rotations, translations);
    }
    return 0;
}

int solveUprightTwoPointDepths(const Eigen::Vector3d &u, const Eigen::Vector3d &point1, const Eigen::Vector3d &point2,
                               const Eigen::Vector3d &ray1, const Eigen::Vector3d &ray2,
                               Eigen::Quaterniond rotations[2], Eigen::Vector3d translations[2]) {
    // The vertical components give depth1 = depth2 · t + c; the rotation
    // about u keeps |Δ|, which gives a quadratic in depth2.
    const Eigen::Vector3d delta = point1 - point2;
    // Subtracting the two equations rotation * point + translation = depth * ray removes the
    // translation, and rotation about u leaves the vertical part of delta unchanged. Dividing that
    // part by u · ray1 gives t and c.
    const double t = u.dot(ray2) / u.dot(ray1);
    const double c = u.dot(delta) / u.dot(ray1);
    const double m = ray1.dot(ray2);
    // Expands |depth1 · ray1 − depth2 · ray2|² = |delta|² with depth1 replaced, which relies on
    // unit rays. For u = ray1 = (0, 0, 1), ray2 = (0.6, 0, 0.8) and points (0, 0, 2) and (3, 0,
    // 4): t = 0.8, c = −2, a = 0.36, b = 0, constant = −9. The roots are ±5, and 5 gives depth1 =
    // 2.
    const double a = (t - 2 * m) * t + 1;
    const double b = (t - m) * 2 * c;
    const double constant = c * c - delta.squaredNorm();
    double roots[2];
    const int rootCount = consensus::QuadraticFormulaRealParts(a, b, constant, roots);
    int count = 0;
    for (int i = 0; i < rootCount; ++i) {
        const double depth2 = roots[i];
        const double depth1 = depth2 * t + c;
        // A negative depth would put the point behind the camera, against its ray. Counting
        // separately from i packs the accepted poses at the front of the arrays.
        if (depth2 > 0 && depth1 > 0) {
            uprightPoseFromDepths(u, point1, point2, ray1, ray2, depth1, depth2, rotations[count], translations[count]);
            ++count;
        }
    }
    return count;
}

void uprightPoseFromDepths(const Eigen::Vector3d &u, const Eigen::Vector3d &point1, const Eigen::Vector3d &point2,
                           const Eigen::Vector3d &ray1, const Eigen::Vector3d &ray2, double depth1, double depth2,
                           Eigen::Quaterniond &rotation, Eigen::Vector3d &translation) {
    const Eigen::Vector3d delta = point1 - point2;
    // v and h span the horizontal plane, with h along the horizontal part of delta. If the points
    // lie exactly above one another both are zero, and the angle below becomes atan2(0, 0) = 0.
    const Eigen::Vector3d v = normalizedIfNonZero(u.cross(delta));
    const Eigen::Vector3d h = normalizedIfNonZero(v.cross(u));
    const Eigen::Vector3d d = depth1 * ray1 - depth2 * ray2;
    // d is delta after the rotation, so its angle from h towards v is the turn about u. With u =
    // (0, 0, 1), delta = (1, 0, 0) and d = (0, 1, 0), that is 90 degrees.
    const double angle = std::atan2(d.dot(v), d.dot(h));
    // The half-angle form yields a unit quaternion only if u has unit length.
    const Eigen::Vector3d axisPart = std::sin(angle / 2) * u;
    rotation = Eigen::Quaterniond(std::cos(angle / 2), axisPart.x(), axisPart.y(), axisPart.z());
    // Places point1 exactly at depth1 on its ray; point2 then lands at depth2 because the depths
    // already satisfy the difference equation.
    translation = depth1 * ray1 - util::rotateByQuaternion(rotation, point1);
}

StereoUpright2p::~StereoUpright2p() = default;

std::unique_ptr<StereoUpright2p> StereoUpright2p::build(const odometry::Parameters &parameters) {
    return std::make_unique<StereoUpright2pImplementation>(parameters);
}

} // namespace tracker
