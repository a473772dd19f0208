#ifndef ORVANTA_TRACKER_CONSENSUS_SAMPLE_CONSENSUS_H
#define ORVANTA_TRACKER_CONSENSUS_SAMPLE_CONSENSUS_H

// Robust model fitting by sample consensus. An estimator fits candidate models
// to minimal samples and scores single data; a driver draws samples (random,
// progressive or exhaustive), keeps the candidate of lowest cost and shrinks
// its iteration budget as better candidates appear. Nothing here throws: the
// results are booleans and inlier lists.

#include "tracker/consensus/random_number_generator.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace consensus {

// Which driver to use; every value other than PROSAC and EXHAUSTIVE means RANSAC.
enum SampleConsensusType : std::int32_t { RANSAC = 0, PROSAC = 1, EXHAUSTIVE = 3 };
using SampleConsensusKind = SampleConsensusType;

struct SampleConsensusOptions {
    // Handed to the sampler; when empty the sampler makes its own clock-seeded one.
    std::shared_ptr<RandomNumberGenerator> rng;
    // A datum is an inlier when its residual is strictly below this value.
    double errorThreshold = -1;
    // Accepted probability that no all-inlier sample is drawn.
    double failureProbability = 0.01;
    // When above 0, the starting budget is the iteration bound for this ratio.
    double minInlierRatio = 0;
    int minIterations = 100;
    int maxIterations = std::numeric_limits<int>::max();
    // false: cost = outlier count; true: truncated residual sum.
    bool useMle = false;
    // Count one datum more than the minimal sample in the iteration bound.
    bool iterationBoundExtraDatum = false;
    // Stop scoring a candidate once its running cost reaches the best cost
    // (for estimators whose errors are never negative): the candidate cannot
    // win, so the result is the same with less work. False scores every datum.
    bool stopLosingCandidates = true;
};

struct SampleConsensusSummary {
    std::vector<int> inliers; // ascending data indices
    int numInputData = 0;
    int numIterations = 0;
    double confidence = 0;
};

// Fits models of type Model to data of type Datum. Holds no state the
// drivers depend on.
template <class Datum, class Model>
class Estimator {
public:
    using DatumType = Datum;
    using ModelType = Model;

    virtual ~Estimator() = default;
    virtual double minimalSampleSize() const = 0;
    // Appends the candidate models of a minimal sample; true when there is one.
    virtual bool estimateFromSample(const std::vector<Datum> &sample, std::vector<Model> *models) const = 0;
    virtual bool estimateFromAll(const std::vector<Datum> &data, std::vector<Model> *models) const {
        return estimateFromSample(data, models);
    }
    virtual bool refine(const std::vector<Datum> &data, Model *model) const { return true; }
    virtual double datumError(const Datum &datum, const Model &model) const = 0;
    // True when datumError is never negative (NaN aside) and computeResiduals
    // writes datumError of each datum: a running cost then only grows, so a
    // driver may stop scoring a candidate whose partial cost already loses.
    virtual bool errorsNeverNegative() const { return false; }
    virtual void computeResiduals(const std::vector<Datum> &data, const Model &model,
                                  std::vector<double> *residuals) const {
        residuals->resize(data.size());
        for (std::size_t i = 0; i < data.size(); ++i) (*residuals)[i] = datumError(data[i], model);
    }
    virtual bool isModelValid(const Model &model) const { return true; }
};

} // namespace consensus

#endif
