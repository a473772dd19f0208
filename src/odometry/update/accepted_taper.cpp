#include "odometry/update/accepted_taper.h"

#include <algorithm>
#include <cmath>

namespace odometry {
namespace {

// The share of one rank that a track of level `other` adds to a track of
// level `level`: 1 when it is clearly before, 0 when clearly after.
double rankShare(double level, double other) {
    const double x = (level - other) / TAPER_RANK_BLUR;
    // Written so that large differences saturate without overflow.
    return x >= 0 ? 1.0 / (1.0 + std::exp(-x)) : std::exp(x) / (1.0 + std::exp(x));
}

} // namespace

double taperLevel(double key) { return std::log(-key); }

std::size_t taperHeadSize(int cap) { return std::size_t(std::max(0, cap - 2)); }

void taperWeights(const std::vector<double> &levels, std::size_t firstWeighed, int cap, int taper,
                  std::vector<double> &weights) {
    weights.clear();
    for (std::size_t j = firstWeighed; j < levels.size(); ++j) {
        // A level that is not a number weighs nothing and moves no rank,
        // rather than spoiling the filter.
        if (!std::isfinite(levels[j])) {
            weights.push_back(0.0);
            continue;
        }
        double rank = 0.0;
        for (std::size_t i = 0; i < levels.size(); ++i) {
            if (i == j || !std::isfinite(levels[i])) continue;
            if (taper < 1)
                rank += levels[i] < levels[j] || (levels[i] == levels[j] && i < j) ? 1.0 : 0.0;
            else
                rank += rankShare(levels[j], levels[i]);
        }
        if (taper < 1) {
            weights.push_back(rank < double(cap) ? 1.0 : 0.0);
            continue;
        }
        const double weight = (double(cap) + double(taper) - 1.0 - rank) / double(taper);
        weights.push_back(std::clamp(weight, 0.0, 1.0));
    }
}

} // namespace odometry
