#ifndef ORVANTA_SLAM_POINTMATCH_MATCHING_H
#define ORVANTA_SLAM_POINTMATCH_MATCHING_H

// Pairs each reading point with its nearest reference point, then weighs the
// pairs: a weight of 0 leaves a pair out of the minimisation.

#include "slam/pointmatch/data_points.h"
#include "slam/pointmatch/module_parameters.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace slam {
namespace pointmatch {

struct Matches {
    static constexpr int INVALID_ID = -1;
    // One per reading point; a point without a reference point within
    // reach has INVALID_ID and an infinite distance.
    Eigen::VectorXf squaredDistances;
    Eigen::VectorXi ids;
};

class Matcher {
public:
    virtual ~Matcher() = default;
    // The reference must stay unchanged until the next init.
    virtual void init(const DataPoints &reference) = 0;
    virtual Matches findClosests(const DataPoints &reading) = 0;
};

// "KDTreeMatcher" (maxDist): the nearest reference point within maxDist.
std::unique_ptr<Matcher> makeMatcher(const std::string &name, const ModuleParameters &parameters = {});

using OutlierWeights = Eigen::VectorXf;

class OutlierFilter {
public:
    virtual ~OutlierFilter() = default;
    virtual OutlierWeights compute(const DataPoints &reading, const DataPoints &reference, const Matches &matches) = 0;
};

// "TrimmedDistOutlierFilter" (ratio): keeps the closest `ratio` of all pairs,
// counting the unmatched ones as infinitely far.
// "SurfaceNormalOutlierFilter" (maxAngle): drops pairs whose normals differ
// by more than maxAngle radians; both clouds need "normals".
std::unique_ptr<OutlierFilter> makeOutlierFilter(const std::string &name, const ModuleParameters &parameters = {});

// Applies every filter; a pair's weight is the product of its weights, and
// an unmatched pair always weighs 0.
class OutlierFilters {
public:
    void clear() { filters_.clear(); }
    void push_back(std::shared_ptr<OutlierFilter> filter) { filters_.push_back(std::move(filter)); }
    std::size_t size() const { return filters_.size(); }
    const std::vector<std::shared_ptr<OutlierFilter>> &filters() const { return filters_; }
    OutlierWeights compute(const DataPoints &reading, const DataPoints &reference, const Matches &matches) const;

private:
    std::vector<std::shared_ptr<OutlierFilter>> filters_;
};

} // namespace pointmatch
} // namespace slam

#endif
