/*
 * Both costs take their inlier list from one shared scan, so they differ only in how residuals are
 * scored. With threshold 2, residuals 0.5, 3 and 2 cost 2 by outlier count and 4.5 by the capped
 * sum.
 */
#include "tracker/consensus/quality_measurement.h"

namespace consensus {

std::size_t QualityMeasurement::collectInliers(const std::vector<double> &residuals, std::vector<int> *inliers) const {
    // Indices are appended, so earlier entries survive and the count covers only this call.
    inliers->reserve(inliers->size() + residuals.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < residuals.size(); ++i) {
        if (residuals[i] < threshold) {
            inliers->push_back(static_cast<int>(i));
            ++count;
        }
    }
    return count;
}

double InlierSupport::cost(const std::vector<double> &residuals, std::vector<int> *inliers) const {
    return static_cast<double>(residuals.size() - collectInliers(residuals, inliers));
}

double MLEQualityMeasurement::cost(const std::vector<double> &residuals, std::vector<int> *inliers) const {
    double sum = 0;
    for (double residual : residuals) sum += term(residual);
    collectInliers(residuals, inliers);
    return sum;
}

} // namespace consensus
