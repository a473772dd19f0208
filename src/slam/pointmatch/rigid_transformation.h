#ifndef ORVANTA_SLAM_POINTMATCH_RIGID_TRANSFORMATION_H
#define ORVANTA_SLAM_POINTMATCH_RIGID_TRANSFORMATION_H

// Applies 4x4 rigid transforms to data points: coordinates are moved,
// normals and observation directions are rotated.

#include "slam/pointmatch/data_points.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace slam {
namespace pointmatch {

class Transformation {
public:
    using Matrix = Eigen::Matrix4f;

    virtual ~Transformation() = default;
    // False unless the matrix is finite, its rotation block orthonormal with
    // determinant +1 and its bottom row (0, 0, 0, 1).
    virtual bool checkParameters(const Matrix &matrix) const = 0;
    // The nearest rigid transform: the rotation block projected onto the
    // nearest rotation, the bottom row set.
    virtual Matrix correctParameters(const Matrix &matrix) const = 0;
    // Throws TransformationError when the matrix is not rigid.
    virtual DataPoints compute(const DataPoints &input, const Matrix &matrix) const = 0;
};

// "RigidTransformation" is the only transformation there is.
std::unique_ptr<Transformation> makeTransformation(const std::string &name);

} // namespace pointmatch
} // namespace slam

#endif
