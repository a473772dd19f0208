#ifndef ORVANTA_ODOMETRY_UPDATE_RESIDUAL_DRIFT_H
#define ORVANTA_ODOMETRY_UPDATE_RESIDUAL_DRIFT_H

// A test for tracks whose pixels crept off the point they were born on. The
// creep is slow and smooth, so the triangulated point absorbs part of it and
// the outlier tests let the rest through, yet the residuals left after the
// triangulation still move steadily with the samples' times: the older
// samples fall on one side of the prediction, the newer on the other. The
// filter would take that creep in as motion (a track that lags behind the
// image motion turns the estimate too little).

#include <Eigen/Core>

#include <vector>

namespace odometry {

// The distance the least-squares line through a track's residuals moves from
// its oldest sample's time to its newest: |slope| * (newest - oldest), the
// slope fitted to x and y (two residual entries per sample, in `times` order)
// with an offset each. 0 when the samples have fewer than two distinct times.
// Times and residuals of different lengths, or a value that is not finite,
// fail with "Orvanta error: ...".
double residualTrendSpan(const std::vector<double> &times, const Eigen::Ref<const Eigen::VectorXd> &residuals);

// The factor on a track's noise standard deviation for its trend span: 1 up
// to `limit`, span / limit above it, so a drifting track moves the pose by
// at most what a track with `limit` of drift could (a Huber weight on the
// span). A limit of 0 or below is off (1 for every span).
double driftNoiseScale(double span, double limit);

} // namespace odometry

#endif
