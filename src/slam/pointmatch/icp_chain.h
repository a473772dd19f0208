#ifndef ORVANTA_SLAM_POINTMATCH_ICP_CHAIN_H
#define ORVANTA_SLAM_POINTMATCH_ICP_CHAIN_H

// The iterative-closest-point loop: match the moved reading against the
// reference, weigh the pairs, minimise, until a checker ends the run. The
// clouds are shifted to the reference's centre while iterating, so that
// single precision keeps its resolution far from the origin and the
// checkers' bounds measure the correction, not the lever arm.

#include "slam/pointmatch/data_points.h"
#include "slam/pointmatch/error_minimizer.h"
#include "slam/pointmatch/matching.h"
#include "slam/pointmatch/rigid_transformation.h"
#include "slam/pointmatch/transformation_checker.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace slam {
namespace pointmatch {

class IcpChain {
public:
    // A rigid transformation and nothing else: the matcher and the error
    // minimiser must be set before a run.
    IcpChain();

    void setMatcher(std::shared_ptr<Matcher> matcher) { matcher_ = std::move(matcher); }
    void setErrorMinimizer(std::shared_ptr<ErrorMinimizer> minimizer) { errorMinimizer_ = std::move(minimizer); }
    void setInspector(std::shared_ptr<Inspector> inspector) { inspector_ = std::move(inspector); }
    OutlierFilters &outlierFilters() { return outlierFilters_; }
    std::vector<std::shared_ptr<TransformationChecker>> &transformationCheckers() { return checkers_; }

    Matcher *matcher() const { return matcher_.get(); }
    ErrorMinimizer *errorMinimizer() const { return errorMinimizer_.get(); }
    Inspector *inspector() const { return inspector_.get(); }
    const OutlierFilters &outlierFilters() const { return outlierFilters_; }
    const Transformation &transformation() const { return *transformation_; }

    // The transform that moves the reading onto the reference. Throws
    // ConvergenceError when the run fails to converge (a bound checker, no
    // pairs left), TransformationError when an estimate is not rigid.
    Eigen::Matrix4f operator()(const DataPoints &reading, const DataPoints &reference);

private:
    std::unique_ptr<Transformation> transformation_;
    std::shared_ptr<Matcher> matcher_;
    OutlierFilters outlierFilters_;
    std::shared_ptr<ErrorMinimizer> errorMinimizer_;
    std::vector<std::shared_ptr<TransformationChecker>> checkers_;
    std::shared_ptr<Inspector> inspector_;
};

} // namespace pointmatch
} // namespace slam

#endif
