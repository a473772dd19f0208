/*
 * Turns feature scores into a weight table and picks tracks from it in two ways. Through `weights`
 * and then `sample`, a caller draws one index at a time with the sampler's own seeded generator.
 * The visual update instead gets a whole order at once from the generator passed in: scores become
 * random sort keys, or a shuffle supplies the keys, and landmarks move to the front. Both ways
 * share one table, so `sample` needs a `weights` call before it with no scored ordering in
 * between.
 */
#include "odometry/update/track_sampler.h"
#include "odometry/update/track_views.h"

#include "odometry/filter/ekf.h"
#include "odometry/records/pose_trail_tracks.h"
#include "parameters/parameters.h"
#include "tracker/detect/feature_filters.h"
#include "tracker/records/feature.h"
#include "util/base/bit_mix.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"

#include <algorithm>
#include <cmath>

namespace odometry {
namespace {

constexpr double MIN_TOTAL_WEIGHT = 1e-6;

// The square root makes values grow more slowly than distance: a trail pose 4 m away gets 2, one
// 16 m away gets 4.
void computeDistances(const EKF &ekf, std::vector<double> &distances) {
    const int n = ekf.camPoseCount();
    distances.assign(std::size_t(n) + 1, 0.0);
    const Eigen::Vector3d current = ekf.posePosition(-1);
    for (int i = 0; i < n; ++i) distances[std::size_t(i) + 1] = std::sqrt((ekf.posePosition(i) - current).norm());
}

// One draw of the weighted sampling without replacement over the first
// `remaining` entries. False when the draw ends (nothing left, or a zero weight).
bool drawOne(WeightedDraw &table, std::vector<std::size_t> &items, std::mt19937 &generator, std::size_t &out) {
    // The negated comparison also ends the draw when the total is NaN.
    if (table.remaining == 0 || !(table.total > MIN_TOTAL_WEIGHT)) return false;
    const double t = uniformFromTwoOutputs(generator) * table.total;
    std::size_t k = 0;
    double sum = 0.0;
    bool found = false;
    // Walks the running sum until it passes t. With weights 1 and 3 and a uniform number of 0.5, t
    // is 2; the sums are 1 and 4, so entry 1 is taken. The strict comparison passes over zero
    // weights, which do not raise the sum.
    for (std::size_t i = 0; i < table.remaining; ++i) {
        sum += table.weights[i];
        if (sum > t) {
            k = i;
            found = true;
            break;
        }
    }
    // The total is kept by subtraction, so rounding can leave it above the true sum and t past the
    // last entry; entry 0 then stands in.
    if (!found) k = 0;
    if (table.weights[k] == 0.0) {
        table.remaining = 0;
        return false;
    }
    out = items[k];
    table.total -= table.weights[k];
    // The drawn entry is swapped behind the remaining ones in both lists, which keeps items and
    // weights parallel and hides it from the next walk.
    const std::size_t last = table.remaining - 1;
    std::swap(items[k], items[last]);
    std::swap(table.weights[k], table.weights[last]);
    --table.remaining;
    return true;
}

std::uint64_t saltFromTwoOutputs(std::mt19937 &generator) {
    const std::uint64_t a = generator();
    return (a << 32) | std::uint64_t(generator());
}

// Uniform in (0, 1), a fixed function of the salt and the key.
double uniformFromKey(std::uint64_t salt, std::uint64_t key) {
    const std::uint64_t z = util::mixBits(salt + util::mixBits(key));
    // The top 53 bits fill a double's precision; the added half keeps the result above zero, so
    // its logarithm stays finite.
    return (double(z >> 11) + 0.5) * 0x1.0p-53;
}

class TrackSamplerImpl : public TrackSampler {
public:
    explicit TrackSamplerImpl(const Parameters &parameters)
        : parameters(parameters), generator(parameters.core.randomNumberSeed) {}

    void weights(const ScoreFunction &score, const EKF &ekf, const std::vector<tracker::Feature> &features,
                 const std::vector<std::size_t> &candidates) override {
        computeDistances(ekf, table.distances);
        // Copied because `sample` reorders the list as it draws.
        candidateList = candidates;
        fill([&](std::size_t index) { return score(util::at(features, index), table.distances); }, candidateList);
    }

    bool sample(std::size_t &out) override { return drawOne(table, candidateList, generator, out); }

    void computeVisualUpdateTrackOrder(const EKF &ekf, const PoseTrailTracks &trackStore,
                                       const std::vector<tracker::Feature> &features,
                                       const SlamTrackIndex &slamTrackIndex, const LandmarkSlotMap &slotMap,
                                       std::optional<double> referenceValue, std::mt19937 &visualGenerator,
                                       std::vector<std::size_t> &order) override {
        const int method = parameters.core.visualUpdateTrackScoring;
        if (method != 0) {
            // Only method 2 reads the distances; under the other methods the table may still hold
            // those of an earlier call.
            if (method == 2) computeDistances(ekf, table.distances);
            fill(
                [&](std::size_t index) {
                    return computeTrackScore(util::at(features, index), trackStore, slamTrackIndex, table.distances,
                                             referenceValue, parameters);
                },
                order);
            // Weights are matched to `order` by position, so `order` must not change between the
            // fill and this call.
            orderByKeys(features, visualGenerator, order);
        } else {
            shuffleWithGenerator(order, visualGenerator);
            keyed.clear();
            for (std::size_t k = 0; k < order.size(); ++k)
                keyed.push_back({-1.0 - double(k), util::at(features, order[k]).id, order[k]});
        }
        // Landmarks first; both groups keep their order.
        std::stable_partition(keyed.begin(), keyed.end(),
                              [&](const Keyed &entry) { return slotMap.count(entry.trackId) > 0; });
        // Keys run from largest to smallest within each group, but can rise again where the
        // landmarks end.
        order.clear();
        keys.clear();
        for (const Keyed &entry : keyed) {
            order.push_back(entry.index);
            keys.push_back(entry.key);
        }
    }

    const std::vector<double> &orderKeys() const override { return keys; }

private:
    // A weighted draw without replacement in one pass: each candidate's key is
    // log(u) / weight, largest first, with u its own uniform number from the
    // frame's salt and its track's birth key (else its id). The order has the distribution of
    // successive weighted draws, but one track's weight or presence moves no
    // other track's key, and the generator advances by one salt per frame
    // whatever the candidates: a track gained or lost does not reshuffle this
    // frame and every later one. Leaves the keyed candidates sorted.
    void orderByKeys(const std::vector<tracker::Feature> &features, std::mt19937 &visualGenerator,
                     const std::vector<std::size_t> &order) {
        const std::uint64_t salt = saltFromTwoOutputs(visualGenerator);
        keyed.clear();
        if (table.total > MIN_TOTAL_WEIGHT) {
            for (std::size_t k = 0; k < order.size(); ++k) {
                if (!(table.weights[k] > 0.0)) continue;
                const tracker::Feature &feature = util::at(features, order[k]);
                // Dividing by the weight pulls the negative logarithm towards zero: u = 0.5 gives
                // about -0.69 at weight 1 and -0.069 at weight 10, so the heavier track sorts
                // first.
                keyed.push_back({std::log(uniformFromKey(salt, tracker::trackOrderKey(feature))) / table.weights[k],
                                 feature.id, order[k]});
            }
        }
        std::sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
            // Equal keys fall back to the track id, so a tie does not depend on the order of the
            // candidates.
            return a.key != b.key ? a.key > b.key : a.trackId < b.trackId;
        });
    }

    template <class Score>
    void fill(const Score &score, const std::vector<std::size_t> &items) {
        table.weights.resize(items.size());
        table.total = 0.0;
        for (std::size_t k = 0; k < items.size(); ++k) {
            table.weights[k] = double(score(items[k]));
            table.total += table.weights[k];
        }
        table.remaining = items.size();
    }

    const Parameters &parameters;
    std::mt19937 generator;
    WeightedDraw table;
    struct Keyed {
        double key;
        std::int32_t trackId;
        std::size_t index;
    };
    std::vector<Keyed> keyed;
    std::vector<double> keys;
    std::vector<std::size_t> candidateList;
};

} // namespace

// The second output gives the upper 32 of the 53 bits and the first its top 21, so the integer
// stays below 2^53 and the result below 1.
double uniformFromTwoOutputs(std::mt19937 &generator) {
    const std::uint64_t a = generator();
    const std::uint64_t b = generator();
    return double((b << 21) + (a >> 11)) * 0x1.0p-53;
}

float computeTrackScore(const tracker::Feature &feature, const PoseTrailTracks &trackStore,
                        const SlamTrackIndex &slamTrackIndex, const std::vector<double> &distances,
                        std::optional<double> referenceValue, const Parameters &parameters) {
    const auto &core = parameters.core;
    const int feedbackMode = parameters.slam.slamVioUpdateMode;
    float w = 1.0f;
    if ((feedbackMode == 3 || feedbackMode == 4) && slamTrackIndex.count(feature.id)) w = 10.0f;
    const float mono = core.limitTrackDistance ? 1.0f : parameters.tracker.singleViewTrackWeight;
    if (isUsableView(feature.status[0]) && !isUsableView(feature.status[1])) w *= mono;
    if (parameters.tracker.trackScoreDepthWeight) {
        const float depth = trackStore.trackDepth(feature.id);
        // Dividing by the clamped inverse depth multiplies w by the depth, held between 0.05 and
        // 10: depth 2 doubles w, depth 50 gives a factor of 10. A depth that is not positive also
        // gets 10.
        const float divisor = depth > 0.0f ? std::clamp(1.0f / depth, 0.1f, 20.0f) : 0.1f;
        w /= divisor;
    }
    switch (core.visualUpdateTrackScoring) {
    case 1: return trackStore.trackPixelMotion(feature.id, mono, core.visualUpdateFrameSelection) * w;
    case 2: {
        const int k = trackStore.oldestFrameWithTrack(feature.id);
        const double base = util::at(distances, std::size_t(std::int64_t(k)));
        const double ratio = core.visualUpdateMinBaselineRatio;
        // Squaring `base` gives back the distance itself. With a ratio of 0.1 and a reference of
        // 2, a distance of 0.16 (base 0.4) is below 0.2, so the track scores zero and is left out.
        if (ratio > 0.0 && referenceValue && *referenceValue >= core.visualUpdateBaselineMinReference &&
            ratio * *referenceValue > base * base)
            return 0.0f;
        return float(double(w) * base);
    }
    case 3: return w;
    default: util::throwError("invalid scoring method");
    }
}

TrackSampler::~TrackSampler() = default;

std::unique_ptr<TrackSampler> TrackSampler::build(const Parameters &parameters) {
    return std::make_unique<TrackSamplerImpl>(parameters);
}

} // namespace odometry
