#ifndef ORVANTA_ODOMETRY_FILTER_EKF_COLUMN_RUNS_H
#define ORVANTA_ODOMETRY_FILTER_EKF_COLUMN_RUNS_H

// The column runs of a Jacobian that meet the covariance: visual Jacobians
// are zero outside the trail poses a track was seen from, so the products
// with P go run by run instead of over every column.

#include <Eigen/Core>

#include <utility>
#include <vector>

namespace odometry {

// (start, width) of each run, in column order.
using ColumnRuns = std::vector<std::pair<Eigen::Index, Eigen::Index>>;

// The runs of consecutive columns 0 … n − 1 for which `marked(c)` holds.
template <class Marked>
void findColumnRuns(Eigen::Index n, const Marked &marked, ColumnRuns &runs) {
    runs.clear();
    for (Eigen::Index c = 0; c < n;) {
        if (!marked(c)) {
            ++c;
            continue;
        }
        const Eigen::Index start = c;
        while (c < n && marked(c)) ++c;
        runs.emplace_back(start, c - start);
    }
}

} // namespace odometry

#endif
