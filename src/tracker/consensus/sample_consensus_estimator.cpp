/*
 * Computes how many samples the driver still needs for an inlier ratio and how much confidence a
 * finished run earned.
 */
#include "tracker/consensus/sample_consensus_estimator.h"

#include "util/base/error.h"

#include <algorithm>
#include <cmath>

namespace consensus {

int iterationBound(const SampleConsensusOptions &options, double sampleSize, double inlierRatio,
                   double logFailureProbability) {
    if (inlierRatio == 1.0) return options.minIterations;
    const double size = options.iterationBoundExtraDatum ? sampleSize + 1 : sampleSize;
    const double epsilon = 2.220446049250313e-16;
    // Epsilon keeps the divisor nonzero at ratio 0, where the huge quotient is then cut to
    // maxIterations. Ratio 0.5, size 5 and failure 0.01 give -4.605 / -0.03175, about 145.
    const double n = logFailureProbability / (std::log(1 - std::pow(inlierRatio, size)) - epsilon);
    // NaN falls through both comparisons to minIterations.
    const double clamped =
        std::max(static_cast<double>(options.minIterations), std::min(n, static_cast<double>(options.maxIterations)));
    return static_cast<int>(clamped);
}

double sampleConsensusConfidence(int numInliers, int numData, double sampleSize, int numIterations) {
    if (numData <= 0) return 0;
    const double ratio = static_cast<double>(numInliers) / numData;
    // For the same ratio and size, 145 iterations give about 0.99.
    return 1 - std::pow(1 - std::pow(ratio, sampleSize), numIterations);
}

void reportInitializationFailure() {
    util::warn("Could not initialize ransac estimator for estimating two view reconstructions");
}

} // namespace consensus
