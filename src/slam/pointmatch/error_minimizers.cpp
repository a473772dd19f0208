// Point-to-plane minimisation is linearised about the current estimate (the
// loop around it iterates); point-to-point has the closed-form weighted
// Kabsch solution. The covariance is the sensor noise over the information
// of the final pairs, pseudo-inverted so that an unconstrained direction
// (a corridor's axis) shows instead of breaking the solve.

#include "slam/pointmatch/error_minimizer.h"
#include "slam/pointmatch/registration_errors.h"

#include "util/base/error.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <vector>

namespace slam {
namespace pointmatch {
namespace {

// The normal stays uninitialised unless pairs are collected with normals, so point-to-point code
// must not read it.
struct Pair {
    Eigen::Vector3d reading;
    Eigen::Vector3d reference;
    Eigen::Vector3d normal;
    double weight = 0.0;
};

// Column i of the reading, weights(i) and matches.ids(i) describe the same pair. Unusable pairs
// are dropped one by one, so the result may be shorter than the weights and loses their indexing.
std::vector<Pair> collectPairs(const DataPoints &reading, const DataPoints &reference, const OutlierWeights &weights,
                               const Matches &matches, bool withNormals) {
    std::vector<Pair> pairs;
    pairs.reserve(static_cast<std::size_t>(weights.size()));
    const bool normals = withNormals && reference.hasDescriptor("normals");
    if (withNormals && !normals) util::throwError("PointToPlaneWithCovErrorMinimizer: the reference needs normals");
    const DataPoints::Matrix referenceNormals = normals ? DataPoints::Matrix(reference.descriptorView("normals"))
                                                        : DataPoints::Matrix();
    for (Eigen::Index i = 0; i < weights.size(); ++i) {
        // Written as a negated comparison so that a NaN weight is dropped along with zero and
        // negative ones.
        if (!(weights(i) > 0.0f) || matches.ids(i) == Matches::INVALID_ID) continue;
        Pair pair;
        pair.reading = reading.features.block<3, 1>(0, i).cast<double>();
        pair.reference = reference.features.block<3, 1>(0, matches.ids(i)).cast<double>();
        if (normals) {
            pair.normal = referenceNormals.col(matches.ids(i)).cast<double>();
            const double length = pair.normal.norm();
            if (!(length > 0.0) || !pair.normal.allFinite()) continue;
            // With unit normals the residual is a true distance. A normal of (0, 0, 2) would
            // otherwise double the residual and count four times in the information matrix.
            pair.normal /= length;
        }
        pair.weight = weights(i);
        if (!pair.reading.allFinite() || !pair.reference.allFinite()) continue;
        pairs.push_back(pair);
    }
    // Past this point both minimisers can rely on at least one pair and a positive total weight.
    if (pairs.empty()) throw ConvergenceError("ErrorMinimizer: no point to minimize");
    return pairs;
}

Eigen::Matrix4f toMatrix(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = rotation;
    m.topRightCorner<3, 1>() = translation;
    return m.cast<float>();
}

// Turns the solved rotation vector into an exact rotation by its length about its direction, so
// the result is orthogonal although the solve was linearised. A zero vector has no direction to
// divide out and gives the identity.
Eigen::Matrix3d rotationOf(const Eigen::Vector3d &omega) {
    const double angle = omega.norm();
    if (angle == 0.0) return Eigen::Matrix3d::Identity();
    return Eigen::AngleAxisd(angle, omega / angle).toRotationMatrix();
}

// Also works for a rank-deficient matrix: a direction without information comes out as 0, as
// diag(4, 0) becomes diag(0.25, 0). A zero variance can thus mean an unobserved direction, not a
// certain one.
template <int N>
Eigen::Matrix<double, N, N> pseudoInverse(const Eigen::Matrix<double, N, N> &information) {
    return information.completeOrthogonalDecomposition().pseudoInverse();
}

// Solves one weighted least-squares step for a small rotation and translation that bring the
// reading points onto the planes through their reference points. Sliding along a plane costs
// nothing.
class PointToPlane : public ErrorMinimizer {
public:
    PointToPlane(bool force4Dof, double sensorVariance) : force4Dof_(force4Dof), sensorVariance_(sensorVariance) {}

    Eigen::Matrix4f compute(const DataPoints &reading, const DataPoints &reference, const OutlierWeights &weights,
                            const Matches &matches) override {
        const std::vector<Pair> pairs = collectPairs(reading, reference, weights, matches, true);
        Eigen::Matrix<double, 6, 6> a = Eigen::Matrix<double, 6, 6>::Zero();
        Eigen::Matrix<double, 6, 1> b = Eigen::Matrix<double, 6, 1>::Zero();
        for (const Pair &pair : pairs) {
            Eigen::Matrix<double, 6, 1> j;
            // A small rotation w moves the point p by w x p, and n . (w x p) equals w . (p x n),
            // hence the cross product. For p = (1, 0, 0) and n = (0, 1, 0) it is (0, 0, 1): only
            // yaw moves that point along its normal.
            j << pair.reading.cross(pair.normal), pair.normal;
            const double residual = pair.normal.dot(pair.reading - pair.reference);
            a += pair.weight * j * j.transpose();
            // The minus sign makes the solution undo the residual: a point at the origin that lies
            // 0.2 above a plane facing z asks for a z translation of -0.2.
            b -= pair.weight * j * residual;
        }
        covariance_.setZero();
        if (force4Dof_) {
            // Yaw about z and the translation: rows and columns 2 to 5.
            const Eigen::Matrix4d a4 = a.bottomRightCorner<4, 4>();
            // Solving the reduced system, rather than zeroing roll and pitch in a full solution,
            // gives the best yaw and translation for roll and pitch held at 0.
            const Eigen::Vector4d x = a4.completeOrthogonalDecomposition().solve(b.tail<4>());
            covariance_.bottomRightCorner<4, 4>() = sensorVariance_ * pseudoInverse<4>(a4);
            return toMatrix(rotationOf(Eigen::Vector3d(0.0, 0.0, x(0))), x.tail<3>());
        }
        // For a rank-deficient system this is the minimum-norm solution, so an unconstrained
        // direction gets no motion.
        const Eigen::Matrix<double, 6, 1> x = a.completeOrthogonalDecomposition().solve(b);
        covariance_ = sensorVariance_ * pseudoInverse<6>(a);
        return toMatrix(rotationOf(x.head<3>()), x.tail<3>());
    }

    // Zero before the first compute. If compute throws for lack of pairs, the value of the
    // previous call remains.
    Covariance getCovariance() const override { return covariance_; }

private:
    const bool force4Dof_;
    const double sensorVariance_;
    Covariance covariance_ = Covariance::Zero();
};

// Finds the rotation from the SVD of the weighted cross-covariance of the centred points, then the
// translation that carries the reading mean onto the reference mean.
class PointToPoint : public ErrorMinimizer {
public:
    explicit PointToPoint(double sensorVariance) : sensorVariance_(sensorVariance) {}

    Eigen::Matrix4f compute(const DataPoints &reading, const DataPoints &reference, const OutlierWeights &weights,
                            const Matches &matches) override {
        const std::vector<Pair> pairs = collectPairs(reading, reference, weights, matches, false);
        double total = 0.0;
        Eigen::Vector3d readingMean = Eigen::Vector3d::Zero();
        Eigen::Vector3d referenceMean = Eigen::Vector3d::Zero();
        for (const Pair &pair : pairs) {
            total += pair.weight;
            readingMean += pair.weight * pair.reading;
            referenceMean += pair.weight * pair.reference;
        }
        readingMean /= total;
        referenceMean /= total;
        Eigen::Matrix3d cross = Eigen::Matrix3d::Zero();
        Eigen::Matrix<double, 6, 6> information = Eigen::Matrix<double, 6, 6>::Zero();
        for (const Pair &pair : pairs) {
            // Reference on the left and reading on the right make U * V^T rotate the reading
            // towards the reference; swapping them would give the inverse rotation.
            cross += pair.weight * (pair.reference - referenceMean) * (pair.reading - readingMean).transpose();
            Eigen::Matrix<double, 3, 6> j;
            // The derivative of the moved point by rotation, then translation, which sets the
            // order of the covariance rows. It uses the uncentred points, so the covariance refers
            // to the origin of the given coordinates.
            j << -skew(pair.reading), Eigen::Matrix3d::Identity();
            information += pair.weight * j.transpose() * j;
        }
        Eigen::JacobiSVD<Eigen::Matrix3d> svd(cross, Eigen::ComputeFullU | Eigen::ComputeFullV);
        Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
        // A determinant of -1 would be a reflection. Eigen sorts singular values in decreasing
        // order, so flipping the last axis restores a rotation at the least cost to the fit.
        if ((svd.matrixU() * svd.matrixV().transpose()).determinant() < 0.0) d(2, 2) = -1.0;
        const Eigen::Matrix3d rotation = svd.matrixU() * d * svd.matrixV().transpose();
        covariance_ = sensorVariance_ * pseudoInverse<6>(information);
        return toMatrix(rotation, referenceMean - rotation * readingMean);
    }

    Covariance getCovariance() const override { return covariance_; }

private:
    // The matrix for which skew(v) * w equals v x w.
    static Eigen::Matrix3d skew(const Eigen::Vector3d &v) {
        Eigen::Matrix3d s;
        s << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
        return s;
    }

    const double sensorVariance_;
    Covariance covariance_ = Covariance::Zero();
};

} // namespace

std::unique_ptr<ErrorMinimizer> makeErrorMinimizer(const std::string &name, const ModuleParameters &parameters) {
    ParameterReader reader(name, parameters);
    if (name == "PointToPlaneWithCovErrorMinimizer") {
        const bool force4Dof = reader.readBool("force4DOF", false);
        // Squared into a variance, so the default 0.01 becomes 0.0001. It scales only the
        // covariance and leaves the transform unchanged.
        const double sigma = reader.readFloat("sensorStdDev", 0.01f);
        reader.finish();
        return std::make_unique<PointToPlane>(force4Dof, sigma * sigma);
    }
    if (name == "PointToPointWithCovErrorMinimizer") {
        const double sigma = reader.readFloat("sensorStdDev", 0.01f);
        reader.finish();
        return std::make_unique<PointToPoint>(sigma * sigma);
    }
    util::throwError("unknown error minimizer: %s", name.c_str());
}

} // namespace pointmatch
} // namespace slam
