#include "tracker/consensus/samplers.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace consensus {

Sampler::Sampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize)
    : rng(rng ? std::move(rng) : std::make_shared<RandomNumberGenerator>()), sampleSize(sampleSize) {}

RandomSampler::RandomSampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize)
    : Sampler(std::move(rng), sampleSize) {}

bool RandomSampler::initialize(int numData) {
    // Fewer data than a sample would leave the shuffle an empty range to draw from.
    if (sampleSize < 1 || numData < sampleSize) return false;
    permutation.resize(numData);
    for (int i = 0; i < numData; ++i) permutation[i] = i;
    return true;
}

bool RandomSampler::sample(std::vector<int> *indices) {
    const int last = static_cast<int>(permutation.size()) - 1;
    for (int i = 0; i < sampleSize; ++i) {
        const int j = rng->randInt(i, last);
        std::swap(permutation[i], permutation[j]);
        indices->push_back(permutation[i]);
    }
    return true;
}

ProsacSampler::ProsacSampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize)
    : Sampler(std::move(rng), sampleSize) {}

bool ProsacSampler::initialize(int numData) {
    // The growth schedule divides by (N - i) for i < m.
    if (sampleSize < 1 || numData < sampleSize) return false;
    this->numData = numData;
    convergenceHorizon = 20000;
    sampleNumber = 1;
    return true;
}

void ProsacSampler::drawDistinct(int count, int upper, std::vector<int> *indices) const {
    const std::size_t start = indices->size();
    while (static_cast<int>(indices->size() - start) < count) {
        const int index = rng->randInt(0, upper);
        if (std::find(indices->begin() + start, indices->end(), index) == indices->end()) {
            indices->push_back(index);
        }
    }
}

bool ProsacSampler::sample(std::vector<int> *indices) {
    const int m = sampleSize;
    // Expected number of samples drawn from the m best data before the pool
    // grows; the pool of the n best grows as this count passes its schedule.
    double horizon = convergenceHorizon;
    for (int i = 0; i < m; ++i) horizon *= static_cast<double>(m - i) / (numData - i);
    int n = m;
    double threshold = 1; // T'
    for (int t = 1; t <= sampleNumber; ++t) {
        if (t > threshold && n < numData) {
            const double next = horizon * (n + 1) / (n + 1 - m);
            threshold += std::ceil(next - horizon);
            horizon = next;
            ++n;
        }
    }
    const std::size_t start = indices->size();
    if (sampleNumber > threshold) {
        drawDistinct(m, n - 1, indices);
    } else {
        drawDistinct(m - 1, n - 2, indices);
        indices->push_back(n - 1);
    }
    if (static_cast<int>(indices->size() - start) != m) return false;
    ++sampleNumber;
    return true;
}

ExhaustiveSampler::ExhaustiveSampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize)
    : Sampler(std::move(rng), sampleSize) {
    restart();
}

void ExhaustiveSampler::restart() {
    position.resize(std::max(sampleSize, 0));
    for (int i = 0; i < static_cast<int>(position.size()); ++i) position[i] = i;
}

bool ExhaustiveSampler::initialize(int numData) {
    if (sampleSize < 1 || numData < sampleSize) return false;
    this->numData = numData;
    // A position kept from a larger data set may point past this one.
    if (!position.empty() && position.back() >= numData) restart();
    return true;
}

// Next combination in lexicographic order, wrapping to the first.
void ExhaustiveSampler::advance() {
    const int m = static_cast<int>(position.size());
    int i = m - 1;
    while (i >= 0 && position[i] == numData - m + i) --i;
    if (i < 0) {
        restart();
        return;
    }
    ++position[i];
    for (int j = i + 1; j < m; ++j) position[j] = position[j - 1] + 1;
}

bool ExhaustiveSampler::sample(std::vector<int> *indices) {
    indices->insert(indices->end(), position.begin(), position.end());
    advance();
    return true;
}

} // namespace consensus
