#ifndef ORVANTA_ODOMETRY_WINDOWSESSION_AFT_SESSION_H
#define ORVANTA_ODOMETRY_WINDOWSESSION_AFT_SESSION_H

// The sliding-window back end as the odometry control drives it: the
// sliding-window estimator does the estimation, and the session keeps what
// the odometry needs around it (tracker control fed with the estimator's
// poses, the point-cloud handler, the tracking-quality grading). The control
// builds it instead of the filter back end with `useAft`, and replaces it on
// a back-end reset, keeping the reference pose, the last output and the
// lidar sweeps.

#include "odometry/records/back_end.h"
#include "slam/records/slam_aft.h"

#include <functional>
#include <memory>

namespace slam {
class DebugPublisher;
}

namespace odometry {

struct Parameters;

// Builds the estimator on the first sample, with the connected debug
// interface's publishers of its VIO and SLAM sides (null for none).
using AftEstimatorBuilder = std::function<std::unique_ptr<slam::SlamAft>(
    const Parameters &, slam::DebugPublisher *vioSide, slam::DebugPublisher *slamSide)>;

class AftSession {
public:
    // Keeps its own copy of the parameters.
    static std::unique_ptr<BackEnd> build(const Parameters &parameters, AftEstimatorBuilder buildEstimator);
    // A new session over the old one's surviving state; `old` must come from
    // build() or resetFrom(). Its estimator starts anew at the next sample.
    static std::unique_ptr<BackEnd> resetFrom(std::unique_ptr<BackEnd> old);
};

} // namespace odometry

#endif
