#ifndef ORVANTA_SLAM_POINTMATCH_TRANSFORMATION_CHECKER_H
#define ORVANTA_SLAM_POINTMATCH_TRANSFORMATION_CHECKER_H

// Decide after every iteration whether the registration goes on.

#include "slam/pointmatch/module_parameters.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace slam {
namespace pointmatch {

class TransformationChecker {
public:
    virtual ~TransformationChecker() = default;
    virtual void init(const Eigen::Matrix4f &transform) = 0;
    // False ends the iterations; ConvergenceError fails the run.
    virtual bool check(const Eigen::Matrix4f &transform) = 0;
};

// "CounterTransformationChecker" (maxIterationCount): ends after that many.
// "DifferentialTransformationChecker" (minDiffRotErr, minDiffTransErr,
// smoothLength): ends when the mean rotation change (radians) and the mean
// translation change of the last smoothLength iterations are both below
// their limits. "BoundTransformationChecker" (maxRotationNorm,
// maxTranslationNorm): fails the run with ConvergenceError when the estimate
// moved further than either bound from where it started.
std::unique_ptr<TransformationChecker> makeTransformationChecker(const std::string &name,
                                                                 const ModuleParameters &parameters = {});

class Inspector {
public:
    virtual ~Inspector() = default;
};

// "NullInspector" and "PerformanceInspector" (dumpPerfOnExit, dumpStats);
// both record nothing.
std::unique_ptr<Inspector> makeInspector(const std::string &name, const ModuleParameters &parameters = {});

} // namespace pointmatch
} // namespace slam

#endif
