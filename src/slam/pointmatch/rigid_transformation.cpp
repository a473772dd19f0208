/*
 * Checks, repairs and applies rigid 4x4 transforms. compute runs checkParameters first and throws
 * rather than repairs, so a matrix that has drifted must go through correctParameters beforehand.
 * The implementation holds no state, so calls do not affect each other.
 */
#include "slam/pointmatch/rigid_transformation.h"

#include "slam/pointmatch/registration_errors.h"
#include "util/base/error.h"

#include <Eigen/SVD>

#include <cmath>

namespace slam {
namespace pointmatch {
namespace {

// Float rounding of a product of a few rotations stays far below this.
constexpr float RIGIDITY_TOLERANCE = 1e-3f;

// Rows of the descriptors that rotate with the cloud.
const char *const ROTATED_DESCRIPTORS[] = {"normals", "observationDirections"};

class RigidTransformationImpl : public Transformation {
public:
    bool checkParameters(const Matrix &matrix) const override {
        if (!matrix.allFinite()) return false;
        const Eigen::Matrix3f r = matrix.topLeftCorner<3, 3>();
        // The transpose of a rotation is its inverse, so the largest entry of this difference
        // measures the error: a uniform scale of 1.01 gives 0.0201 and is refused.
        const float orthogonality = (r.transpose() * r - Eigen::Matrix3f::Identity()).cwiseAbs().maxCoeff();
        const bool bottomRow = matrix(3, 0) == 0.0f && matrix(3, 1) == 0.0f && matrix(3, 2) == 0.0f &&
                               std::abs(matrix(3, 3) - 1.0f) <= RIGIDITY_TOLERANCE;
        // A mirror image passes the orthogonality test too; only its determinant of -1 gives it
        // away.
        return orthogonality <= RIGIDITY_TOLERANCE && std::abs(r.determinant() - 1.0f) <= RIGIDITY_TOLERANCE &&
               bottomRow;
    }

    Matrix correctParameters(const Matrix &matrix) const override {
        Matrix corrected = matrix;
        const Eigen::Matrix3f r = matrix.topLeftCorner<3, 3>();
        Eigen::JacobiSVD<Eigen::Matrix3f> svd(r, Eigen::ComputeFullU | Eigen::ComputeFullV);
        // Dropping the singular values leaves the nearest orthogonal matrix. They come in
        // descending order, so when a sign has to flip, flipping the last axis changes the matrix
        // least.
        Eigen::Matrix3f d = Eigen::Matrix3f::Identity();
        // A reflection becomes the nearest proper rotation.
        if ((svd.matrixU() * svd.matrixV().transpose()).determinant() < 0.0f) d(2, 2) = -1.0f;
        corrected.topLeftCorner<3, 3>() = svd.matrixU() * d * svd.matrixV().transpose();
        corrected.row(3) << 0.0f, 0.0f, 0.0f, 1.0f;
        return corrected;
    }

    DataPoints compute(const DataPoints &input, const Matrix &matrix) const override {
        // Tested before the return for an empty cloud, so a matrix that is not rigid throws even
        // without points.
        if (!checkParameters(matrix)) {
            throw TransformationError("RigidTransformation: Error, rotation matrix is not orthogonal.");
        }
        DataPoints output = input;
        if (output.pointCount() == 0) return output;
        const Eigen::Matrix3f r = matrix.topLeftCorner<3, 3>();
        const Eigen::Vector3f t = matrix.topRightCorner<3, 1>();
        auto xyz = output.features.topRows(3);
        xyz = (r * xyz).colwise() + t;
        // Directions have no position, so they take the rotation without the translation.
        for (const char *name : ROTATED_DESCRIPTORS) {
            if (output.hasDescriptor(name)) {
                auto rows = output.descriptorView(name);
                rows = r * rows;
            }
        }
        return output;
    }
};

} // namespace

std::unique_ptr<Transformation> makeTransformation(const std::string &name) {
    if (name == "RigidTransformation") return std::make_unique<RigidTransformationImpl>();
    util::throwError("unknown transformation: %s", name.c_str());
}

} // namespace pointmatch
} // namespace slam
