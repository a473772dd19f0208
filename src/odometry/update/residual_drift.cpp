/*
 * Fits a least-squares line over time to a track's x and y residuals, measures how far that line
 * travels between the oldest and newest sample, and turns a distance above a limit into a larger
 * noise factor.
 */
#include "odometry/update/residual_drift.h"

#include "util/base/error.h"

#include <algorithm>
#include <cmath>

namespace odometry {

double residualTrendSpan(const std::vector<double> &times, const Eigen::Ref<const Eigen::VectorXd> &residuals) {
    const Eigen::Index n = Eigen::Index(times.size());
    if (residuals.size() != 2 * n)
        util::throwError("%d residual entries for %d sample times (two per sample expected)", int(residuals.size()),
                         int(n));
    if (n < 2) return 0.0;
    double meanTime = 0.0;
    for (double t : times) {
        if (!std::isfinite(t)) util::throwError("a residual trend's sample time is not finite");
        meanTime += t;
    }
    if (!residuals.allFinite()) util::throwError("a residual trend's residual is not finite");
    meanTime /= double(n);
    // Centred times make the slope independent of the offsets.
    double timeSpread = 0.0, oldest = times.front(), newest = times.front();
    Eigen::Vector2d covariance = Eigen::Vector2d::Zero();
    for (Eigen::Index k = 0; k < n; ++k) {
        const double t = times[std::size_t(k)];
        const double d = t - meanTime;
        timeSpread += d * d;
        covariance += d * residuals.segment<2>(2 * k);
        oldest = std::min(oldest, t);
        newest = std::max(newest, t);
    }
    // Sample times a rounding apart (a stereo pair's two views) are one time.
    if (!(timeSpread > 1e-18 * double(n) * (1.0 + meanTime * meanTime))) return 0.0;
    // Times 0, 1, 2 with x residuals -0.1, 0, 0.1 and y at zero give spread 2 and covariance 0.2,
    // so slope 0.1 and a span of 0.2.
    return (covariance / timeSpread).norm() * (newest - oldest);
}

double driftNoiseScale(double span, double limit) {
    // Written as negated comparisons so that a NaN limit or span also gives 1.
    if (!(limit > 0.0) || !(span > limit)) return 1.0;
    return span / limit;
}

} // namespace odometry
