/*
 * Solves for a camera pose from three 2D-3D matches and plugs that solver into a sample-consensus
 * driver. threePointAbsolutePose builds one frame from the bearings and one from the world points,
 * reduces the problem to a quartic in cos(theta), and turns each root into a rotation and
 * translation. The estimator class converts these candidates to the position form and scores
 * matches with absolutePoseError. The reusable wrapper owns estimator and driver together, so
 * repeated estimates share them.
 */
#include "tracker/consensus/absolute_pose.h"

#include "tracker/consensus/polynomial.h"
#include "tracker/consensus/sample_consensus_estimator.h"
#include "util/threads/thread_local_objects.h"

#include <Eigen/Geometry>

#include <cmath>

namespace consensus {
namespace {

// Rows e1, e2, e3 of the frame with e1 along f1 and e3 normal to f1 and f2.
Eigen::Matrix3d intermediateCameraFrame(const Eigen::Vector3d &f1, const Eigen::Vector3d &f2) {
    Eigen::Vector3d e3 = f1.cross(f2);
    const double norm = e3.norm();
    // Parallel bearings have a zero cross product; skipping the division leaves the last two rows
    // zero instead of NaN.
    if (norm != 0) e3 /= norm;
    Eigen::Matrix3d frame;
    frame.row(0) = f1.transpose();
    frame.row(1) = e3.cross(f1).transpose();
    frame.row(2) = e3.transpose();
    return frame;
}

// Everything the quartic and the poses of one sample share.
struct ThreePointGeometry {
    Eigen::Matrix3d cameraFrame; // T
    Eigen::Matrix3d worldFrame; // N
    Eigen::Vector3d origin; // P1 after any exchange
    // phi1 and phi2 are the third bearing's x/z and y/z in the camera frame, (p1, p2) the third
    // point in the world frame's plane, d12 the distance between the first two points, and b the
    // cotangent of the angle between their bearings.
    double phi1, phi2, p1, p2, d12, b;
};

Eigen::Matrix<double, 5, 1> threePointQuartic(const ThreePointGeometry &g) {
    const double phi1 = g.phi1, phi2 = g.phi2, p1 = g.p1, p2 = g.p2, d12 = g.d12, b = g.b;
    const double phi1Sq = phi1 * phi1, phi2Sq = phi2 * phi2;
    const double p1Sq = p1 * p1, p1Cb = p1Sq * p1, p1Qd = p1Sq * p1Sq;
    const double p2Sq = p2 * p2, p2Cb = p2Sq * p2, p2Qd = p2Sq * p2Sq;
    const double d12Sq = d12 * d12, bSq = b * b;
    Eigen::Matrix<double, 5, 1> a;
    // Coefficients run from the fourth power down to the constant. This one equals -(phi1² + phi2²
    // + 1) * p2⁴, so it is negative whenever p2 is not zero; with p2 = 3 and both phi zero it is
    // -81.
    a(0) = -phi2Sq * p2Qd - phi1Sq * p2Qd - p2Qd;
    a(1) = 2 * p2Cb * d12 * b + 2 * phi2Sq * p2Cb * d12 * b - 2 * phi1 * phi2 * p2Cb * d12;
    a(2) = -phi2Sq * p1Sq * p2Sq - phi2Sq * p2Sq * d12Sq * bSq - phi2Sq * p2Sq * d12Sq + phi2Sq * p2Qd + phi1Sq * p2Qd +
           2 * p1 * p2Sq * d12 + 2 * phi1 * phi2 * p1 * p2Sq * d12 * b - phi1Sq * p1Sq * p2Sq +
           2 * phi2Sq * p1 * p2Sq * d12 - p2Sq * d12Sq * bSq - 2 * p1Sq * p2Sq;
    a(3) =
        2 * p1Sq * p2 * d12 * b + 2 * phi1 * phi2 * p2Cb * d12 - 2 * phi2Sq * p2Cb * d12 * b - 2 * p1 * p2 * d12Sq * b;
    a(4) = -2 * phi1 * phi2 * p1 * p2Sq * d12 * b + phi2Sq * p2Sq * d12Sq + 2 * p1Cb * d12 - p1Sq * d12Sq +
           phi2Sq * p1Sq * p2Sq - p1Qd - 2 * phi2Sq * p1 * p2Sq * d12 + phi1Sq * p1Sq * p2Sq +
           phi2Sq * p2Sq * d12Sq * bSq;
    return a;
}

// The pose for one root c = cos(theta) of the quartic.
void threePointPoseFromRoot(const ThreePointGeometry &g, double c, Eigen::Matrix3d *rotation,
                            Eigen::Vector3d *translation) {
    const double cotAlpha =
        (g.phi1 / g.phi2 * g.p1 + c * g.p2 - g.d12 * g.b) / (g.phi1 / g.phi2 * c * g.p2 - g.p1 + g.d12);
    // Real only for c from -1 to 1. The non-negative root is the right one because the third
    // point's z in the camera frame works out as -p2 * sinTheta, with p2 positive, and the solver
    // has put the third bearing on the negative side.
    const double sinTheta = std::sqrt(1 - c * c);
    const double sinAlpha = std::sqrt(1 / (cotAlpha * cotAlpha + 1));
    double cosAlpha = std::sqrt(1 - sinAlpha * sinAlpha);
    // Alpha lies between 0 and pi, so its sine is positive and the cotangent's sign belongs to the
    // cosine: cotAlpha = -0.75 gives sinAlpha 0.8 and cosAlpha -0.6.
    if (cotAlpha < 0) cosAlpha = -cosAlpha;

    // The distance from the first world point to the camera centre, by the law of sines in the
    // triangle of the centre and the first two points.
    const double k = g.d12 * (sinAlpha * g.b + cosAlpha);
    const Eigen::Vector3d centreInFrame(k * cosAlpha, k * sinAlpha * c, k * sinAlpha * sinTheta);
    const Eigen::Vector3d centre = g.origin + g.worldFrame.transpose() * centreInFrame;
    Eigen::Matrix3d q;
    // Rotates the world frame into the camera frame. The first row points from the centre to the
    // first world point, which therefore lands on the first bearing.
    q << -cosAlpha, -sinAlpha * c, -sinAlpha * sinTheta, //
        sinAlpha, -cosAlpha * c, -cosAlpha * sinTheta, //
        0, -sinTheta, c;
    *rotation = g.cameraFrame.transpose() * q * g.worldFrame;
    *translation = -(*rotation) * centre;
}

class CalibratedAbsolutePoseEstimator : public Estimator<FeatureCorrespondence2D3D, CalibratedAbsolutePose> {
public:
    double minimalSampleSize() const override { return 3; }

    bool estimateFromSample(const std::vector<FeatureCorrespondence2D3D> &sample,
                            std::vector<CalibratedAbsolutePose> *models) const override {
        if (sample.size() < 3) return false;
        // Only the first three matches are used; a longer sample is accepted and its rest ignored.
        const Eigen::Vector2d features[3] = {sample[0].feature, sample[1].feature, sample[2].feature};
        const Eigen::Vector3d points[3] = {sample[0].worldPoint, sample[1].worldPoint, sample[2].worldPoint};
        if (!threePointAbsolutePose(features, points, &rotations, &translations)) return false;
        for (std::size_t i = 0; i < rotations.size(); ++i) {
            // The solver's form is R * X + t, the model's is R * (X - position), hence position =
            // -Rᵀ * t.
            models->push_back({rotations[i], -rotations[i].transpose() * translations[i]});
        }
        return !models->empty();
    }

    double datumError(const FeatureCorrespondence2D3D &datum, const CalibratedAbsolutePose &pose) const override {
        return absolutePoseError(datum, pose);
    }
    // A squared reprojection error.
    bool errorsNeverNegative() const override { return true; }

private:
    // Reused between samples; the estimator belongs to one thread at a time.
    mutable std::vector<Eigen::Matrix3d> rotations;
    mutable std::vector<Eigen::Vector3d> translations;
};

class ReusableCalibratedAbsolutePoseEstimatorImpl : public ReusableCalibratedAbsolutePoseEstimator {
public:
    ReusableCalibratedAbsolutePoseEstimatorImpl(const SampleConsensusOptions &options, SampleConsensusType type)
        : driver(initializeSampleConsensus(type, options, estimator)) {}

    bool estimate(const std::vector<FeatureCorrespondence2D3D> &data, CalibratedAbsolutePose *pose,
                  SampleConsensusSummary *summary) override {
        return driver->estimate(data, pose, summary);
    }

private:
    // Must stay declared before the driver: members are built in declaration order, and the
    // driver's initialiser is handed this object.
    CalibratedAbsolutePoseEstimator estimator;
    std::unique_ptr<SampleConsensusEstimator<CalibratedAbsolutePoseEstimator>> driver;
};

} // namespace

std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator> ReusableCalibratedAbsolutePoseEstimator::build(
    const SampleConsensusOptions &options, SampleConsensusType type) {
    return std::make_unique<ReusableCalibratedAbsolutePoseEstimatorImpl>(options, type);
}

double absolutePoseError(const FeatureCorrespondence2D3D &datum, const CalibratedAbsolutePose &pose) {
    // A camera-frame point (1, 2, 4) projects to (0.25, 0.5); against the feature (0.25, 0.4) the
    // error is 0.1² = 0.01.
    const Eigen::Vector3d y = pose.rotation * (datum.worldPoint - pose.position);
    return (y.head<2>() / y.z() - datum.feature).squaredNorm();
}

bool threePointAbsolutePose(const Eigen::Vector2d features[3], const Eigen::Vector3d worldPoints[3],
                            std::vector<Eigen::Matrix3d> *rotations, std::vector<Eigen::Vector3d> *translations) {
    rotations->clear();
    translations->clear();
    Eigen::Vector3d f[3];
    for (int i = 0; i < 3; ++i) f[i] = features[i].homogeneous().normalized();
    Eigen::Vector3d p[3] = {worldPoints[0], worldPoints[1], worldPoints[2]};
    // The cross product's length is twice the triangle's area, so the limit depends on the world
    // unit: right-angled legs of 0.03 give 0.0009, squared 8.1e-7, and are rejected as well. Both
    // output lists are already empty by then.
    if ((p[1] - p[0]).cross(p[2] - p[0]).squaredNorm() < 1e-6) return false;

    ThreePointGeometry g;
    g.cameraFrame = intermediateCameraFrame(f[0], f[1]);
    Eigen::Vector3d f3 = g.cameraFrame * f[2];
    // Keep the third bearing on the negative side of the first two's plane.
    if (f3.z() > 0) {
        // Exchanging the first two bearings flips the frame's normal, so a third z of 0.2 becomes
        // -0.2. The world points move with them to keep the matches paired; the pose itself does
        // not depend on the order.
        std::swap(f[0], f[1]);
        std::swap(p[0], p[1]);
        g.cameraFrame = intermediateCameraFrame(f[0], f[1]);
        f3 = g.cameraFrame * f[2];
    }

    g.origin = p[0];
    g.d12 = (p[1] - p[0]).norm();
    const Eigen::Vector3d w1 = (p[1] - p[0]) / g.d12;
    const Eigen::Vector3d w3 = w1.cross(p[2] - p[0]).normalized();
    g.worldFrame.row(0) = w1.transpose();
    g.worldFrame.row(1) = w3.cross(w1).transpose();
    g.worldFrame.row(2) = w3.transpose();
    // The first point is the origin, the second lies at (d12, 0, 0) and the third in the plane z =
    // 0 with positive y. Points (0,0,0), (2,0,0) and (1,3,0) give d12 = 2, p1 = 1 and p2 = 3.
    const Eigen::Vector3d p3 = g.worldFrame * (p[2] - p[0]);
    g.p1 = p3.x();
    g.p2 = p3.y();

    g.phi1 = f3.x() / f3.z();
    g.phi2 = f3.y() / f3.z();
    const double cosBeta = f[0].dot(f[1]);
    // The cotangent without trigonometric calls: cosBeta = 0.6 gives sqrt(1 / 0.64 - 1) = 0.75,
    // which is 0.6 / 0.8. The square root loses the sign, so the next line restores it for angles
    // beyond 90 degrees.
    g.b = std::sqrt(1 / (1 - cosBeta * cosBeta) - 1);
    if (cosBeta < 0) g.b = -g.b;

    Eigen::VectorXd &quartic = util::threadAbsolutePoseSolverWorkspace().quartic;
    quartic = threePointQuartic(g);
    // A constant quartic has no roots, and the root finder would leave the
    // roots of an earlier call in the list.
    if ((quartic.head<4>().array() == 0.0).all()) return false;
    // A reference to a vector held by the thread, so its contents are turned into poses before
    // this function returns.
    Eigen::VectorXd &roots = util::threadScratchVector();
    if (!FindPolynomialRoots(quartic, &roots, nullptr)) return false;
    rotations->resize(roots.size());
    translations->resize(roots.size());
    for (Eigen::Index i = 0; i < roots.size(); ++i) {
        threePointPoseFromRoot(g, roots(i), &(*rotations)[i], &(*translations)[i]);
    }
    return !rotations->empty();
}

} // namespace consensus
