#ifndef ORVANTA_TRACKER_CONSENSUS_SAMPLERS_H
#define ORVANTA_TRACKER_CONSENSUS_SAMPLERS_H

// The ways of drawing the data indices of one minimal sample. Every sampler
// refuses to initialise on fewer data than its sample size.

#include "tracker/consensus/random_number_generator.h"

#include <memory>
#include <vector>

namespace consensus {

// Draws the data indices of one sample. A handle left empty is replaced by
// a clock-seeded one.
class Sampler {
public:
    Sampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize);
    virtual ~Sampler() = default;
    // Prepares sampling from numData data; false when that many cannot fill a sample.
    virtual bool initialize(int numData) = 0;
    // Appends the indices of the next sample; false when none could be drawn.
    virtual bool sample(std::vector<int> *indices) = 0;

protected:
    std::shared_ptr<RandomNumberGenerator> rng;
    int sampleSize;
};

// m distinct indices by a partial Fisher-Yates shuffle of a kept permutation.
class RandomSampler : public Sampler {
public:
    RandomSampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize);
    bool initialize(int numData) override;
    bool sample(std::vector<int> *indices) override;

private:
    std::vector<int> permutation;
};

// Progressive sampling over data ranked best first (index 0 is the best).
class ProsacSampler : public Sampler {
public:
    ProsacSampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize);
    bool initialize(int numData) override;
    bool sample(std::vector<int> *indices) override;

private:
    // Appends `count` distinct indices drawn from 0 .. upper.
    void drawDistinct(int count, int upper, std::vector<int> *indices) const;

    int numData = 0;
    int convergenceHorizon = 20000; // T_N
    int sampleNumber = 1; // k
};

// Every combination of sampleSize indices in lexicographic order: for pairs
// (0,1), (0,2), .., (N-2,N-1), then again from (0,1). The position carries
// over from one estimate to the next.
class ExhaustiveSampler : public Sampler {
public:
    ExhaustiveSampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize);
    bool initialize(int numData) override;
    bool sample(std::vector<int> *indices) override;

private:
    void restart();
    void advance();

    int numData = 0;
    std::vector<int> position;
};

} // namespace consensus

#endif
