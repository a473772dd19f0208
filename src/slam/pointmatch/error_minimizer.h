#ifndef ORVANTA_SLAM_POINTMATCH_ERROR_MINIMIZER_H
#define ORVANTA_SLAM_POINTMATCH_ERROR_MINIMIZER_H

// One step of the registration: the rigid transform that best moves the
// weighted reading points onto their matched reference points, with the
// covariance of that estimate.

#include "slam/pointmatch/data_points.h"
#include "slam/pointmatch/matching.h"
#include "slam/pointmatch/module_parameters.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace slam {
namespace pointmatch {

class ErrorMinimizer {
public:
    using Covariance = Eigen::Matrix<double, 6, 6>;

    virtual ~ErrorMinimizer() = default;
    // The increment that moves `reading` towards `reference`. Throws
    // ConvergenceError when no pair has a positive weight.
    virtual Eigen::Matrix4f compute(const DataPoints &reading, const DataPoints &reference,
                                    const OutlierWeights &weights, const Matches &matches) = 0;
    // Of the last compute: rotation (x, y, z) first, translation last; the
    // rotation angles a 4-DoF estimate does not free stay 0.
    virtual Covariance getCovariance() const = 0;
};

// "PointToPlaneWithCovErrorMinimizer" (force4DOF: yaw about z and translation
// only; sensorStdDev) needs "normals" on the reference;
// "PointToPointWithCovErrorMinimizer" (sensorStdDev).
std::unique_ptr<ErrorMinimizer> makeErrorMinimizer(const std::string &name, const ModuleParameters &parameters = {});

} // namespace pointmatch
} // namespace slam

#endif
