#ifndef ORVANTA_TRACKER_CONSENSUS_QUALITY_MEASUREMENT_H
#define ORVANTA_TRACKER_CONSENSUS_QUALITY_MEASUREMENT_H

// Costs of a candidate model from its residuals. A residual is an inlier when
// it is strictly below the threshold; NaN never is.

#include <cstddef>
#include <vector>

namespace consensus {

// Turns residuals into a cost (lower is better) and the inlier list.
class QualityMeasurement {
public:
    explicit QualityMeasurement(double threshold) : threshold(threshold) {}
    virtual ~QualityMeasurement() = default;
    virtual bool initialize() { return true; }
    // Appends the indices of residuals strictly below the threshold, ascending.
    virtual double cost(const std::vector<double> &residuals, std::vector<int> *inliers) const = 0;
    // What one residual adds to the cost: cost() is the sum of these in data
    // order (exactly, term by term).
    virtual double term(double residual) const = 0;
    // True when no term is negative for non-negative residuals.
    bool termsNeverNegative() const { return threshold >= 0; }

protected:
    // Appends the inlier indices and returns their count.
    std::size_t collectInliers(const std::vector<double> &residuals, std::vector<int> *inliers) const;

    double threshold;
};

// Cost: the number of outliers.
class InlierSupport : public QualityMeasurement {
public:
    using QualityMeasurement::QualityMeasurement;
    double cost(const std::vector<double> &residuals, std::vector<int> *inliers) const override;
    double term(double residual) const override { return residual < threshold ? 0.0 : 1.0; }
};

// Cost: residuals summed, each outlier counted as the threshold.
class MLEQualityMeasurement : public QualityMeasurement {
public:
    using QualityMeasurement::QualityMeasurement;
    double cost(const std::vector<double> &residuals, std::vector<int> *inliers) const override;
    double term(double residual) const override { return residual < threshold ? residual : threshold; }
};

} // namespace consensus

#endif
