#ifndef ORVANTA_TRACKER_CONSENSUS_SAMPLE_CONSENSUS_ESTIMATOR_H
#define ORVANTA_TRACKER_CONSENSUS_SAMPLE_CONSENSUS_ESTIMATOR_H

// The sample-consensus driver: draws minimal samples, fits them, scores every
// candidate on all data, keeps the candidate of lowest cost and shrinks its
// iteration budget as better candidates appear. There is no local
// optimisation: the best model is a minimal-sample solution.

#include "tracker/consensus/quality_measurement.h"
#include "tracker/consensus/sample_consensus.h"
#include "tracker/consensus/samplers.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace consensus {

// Iterations needed to draw one all-inlier sample of `sampleSize` data with
// probability 1 - exp(logFailureProbability), clamped to the options' limits.
int iterationBound(const SampleConsensusOptions &options, double sampleSize, double inlierRatio,
                   double logFailureProbability);

// 1 - (1 - r^m)^k, r = numInliers / numData: the chance that k samples held
// an all-inlier one.
double sampleConsensusConfidence(int numInliers, int numData, double sampleSize, int numIterations);

// Writes the line that says a driver could not be initialised.
void reportInitializationFailure();

// Keeps references to the caller's options and estimator, which must outlive
// it, and scratch lists reused by every estimate so that a kept driver
// allocates only when a list must grow.
template <class E>
class SampleConsensusEstimator {
public:
    using Datum = typename E::DatumType;
    using Model = typename E::ModelType;

    SampleConsensusEstimator(const SampleConsensusOptions &options, const E &estimator)
        : options(options), estimator(estimator) {}
    virtual bool initialize() { return true; }
    virtual ~SampleConsensusEstimator() = default;

    // Fits the data. False only when the sampler cannot sample that many data;
    // otherwise true whether or not a candidate was found (judge by the
    // inliers). bestModel is written only when a candidate beats the running
    // best cost, so it must hold a defined value on entry.
    virtual bool estimate(const std::vector<Datum> &data, Model *bestModel, SampleConsensusSummary *summary);

    int iterationBound(double sampleSize, double inlierRatio, double logFailureProbability) const {
        return consensus::iterationBound(options, sampleSize, inlierRatio, logFailureProbability);
    }

protected:
    // Takes the sampler and makes the quality measurement the options ask for.
    bool initializeWithSampler(std::unique_ptr<Sampler> newSampler);

    template <class S>
    bool initializeWith() {
        return initializeWithSampler(std::make_unique<S>(options.rng, static_cast<int>(estimator.minimalSampleSize())));
    }

private:
    // Writes the candidate's residuals; false when it stopped early because
    // the candidate's cost cannot fall below bestCost. Terms are added in the
    // cost's own order, and a sum of non-negative terms never shrinks, so a
    // stopped candidate is exactly one that would have lost.
    bool scoreCandidate(const std::vector<Datum> &data, const Model &candidate, double bestCost);

    std::unique_ptr<Sampler> sampler;
    std::unique_ptr<QualityMeasurement> quality;
    const SampleConsensusOptions &options;
    const E &estimator;
    std::vector<int> sampleIndices;
    std::vector<Model> candidates;
    std::vector<int> candidateInliers;
    std::vector<Datum> sampleData;
    std::vector<double> candidateResiduals;
    std::vector<double> finalResiduals;
};

template <class E>
class Ransac : public SampleConsensusEstimator<E> {
public:
    using SampleConsensusEstimator<E>::SampleConsensusEstimator;
    bool initialize() override { return this->template initializeWith<RandomSampler>(); }
};

template <class E>
class Prosac : public SampleConsensusEstimator<E> {
public:
    using SampleConsensusEstimator<E>::SampleConsensusEstimator;
    bool initialize() override { return this->template initializeWith<ProsacSampler>(); }
};

template <class E>
class ExhaustiveRansac : public SampleConsensusEstimator<E> {
public:
    using SampleConsensusEstimator<E>::SampleConsensusEstimator;
    bool initialize() override { return this->template initializeWith<ExhaustiveSampler>(); }
};

// Creates the driver of the given type over the caller's options and
// estimator (both kept by reference) and initialises it. A failed
// initialisation is reported on standard output; the driver is returned anyway.
template <class E>
std::unique_ptr<SampleConsensusEstimator<E>> initializeSampleConsensus(SampleConsensusType type,
                                                                       const SampleConsensusOptions &options,
                                                                       const E &estimator) {
    std::unique_ptr<SampleConsensusEstimator<E>> driver;
    if (type == PROSAC) {
        driver = std::make_unique<Prosac<E>>(options, estimator);
    } else if (type == EXHAUSTIVE) {
        driver = std::make_unique<ExhaustiveRansac<E>>(options, estimator);
    } else {
        driver = std::make_unique<Ransac<E>>(options, estimator);
    }
    if (!driver->initialize()) reportInitializationFailure();
    return driver;
}

template <class E>
bool SampleConsensusEstimator<E>::initializeWithSampler(std::unique_ptr<Sampler> newSampler) {
    sampler = std::move(newSampler);
    if (options.useMle) {
        quality = std::make_unique<MLEQualityMeasurement>(options.errorThreshold);
    } else {
        quality = std::make_unique<InlierSupport>(options.errorThreshold);
    }
    return quality->initialize();
}

template <class E>
bool SampleConsensusEstimator<E>::scoreCandidate(const std::vector<Datum> &data, const Model &candidate,
                                                 double bestCost) {
    if (!options.stopLosingCandidates || !estimator.errorsNeverNegative() || !quality->termsNeverNegative()) {
        estimator.computeResiduals(data, candidate, &candidateResiduals);
        return true;
    }
    candidateResiduals.resize(data.size());
    double partialCost = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const double residual = estimator.datumError(data[i], candidate);
        candidateResiduals[i] = residual;
        partialCost += quality->term(residual);
        if (partialCost >= bestCost) return false;
    }
    return true;
}

template <class E>
bool SampleConsensusEstimator<E>::estimate(const std::vector<Datum> &data, Model *bestModel,
                                           SampleConsensusSummary *summary) {
    summary->inliers.clear();
    const int numData = static_cast<int>(data.size());
    if (!sampler || !quality || !sampler->initialize(numData)) return false;

    summary->numInputData = numData;
    const double sampleSize = estimator.minimalSampleSize();
    const double logFailure = std::log(options.failureProbability);
    int budget = options.maxIterations;
    if (options.minInlierRatio > 0) {
        budget = std::min(budget, iterationBound(sampleSize, options.minInlierRatio, logFailure));
    }
    summary->numIterations = 0;
    double bestCost = std::numeric_limits<double>::max();

    while (summary->numIterations < budget) {
        sampleIndices.clear();
        if (sampler->sample(&sampleIndices)) {
            sampleData.resize(sampleIndices.size());
            for (std::size_t j = 0; j < sampleIndices.size(); ++j) sampleData[j] = data[sampleIndices[j]];
            candidates.clear();
            if (estimator.estimateFromSample(sampleData, &candidates)) {
                for (const Model &candidate : candidates) {
                    if (!scoreCandidate(data, candidate, bestCost)) continue;
                    candidateInliers.clear();
                    const double cost = quality->cost(candidateResiduals, &candidateInliers);
                    if (cost < bestCost) {
                        *bestModel = candidate;
                        bestCost = cost;
                        const double ratio = static_cast<double>(candidateInliers.size()) / numData;
                        if (ratio >= sampleSize / numData) {
                            budget = std::min(budget, iterationBound(sampleSize, ratio, logFailure));
                        }
                    }
                }
            }
        }
        ++summary->numIterations;
    }

    estimator.computeResiduals(data, *bestModel, &finalResiduals);
    quality->cost(finalResiduals, &summary->inliers);
    summary->confidence = sampleConsensusConfidence(static_cast<int>(summary->inliers.size()), numData, sampleSize,
                                                    summary->numIterations);
    return true;
}

} // namespace consensus

#endif
