#ifndef ORVANTA_ODOMETRY_UPDATE_TRACK_SAMPLER_H
#define ORVANTA_ODOMETRY_UPDATE_TRACK_SAMPLER_H

// The order in which a frame's candidate tracks enter the visual update. The
// visual update stops after a few accepted tracks, so the order decides which
// tracks reach the filter: candidates are drawn by score without replacement
// (or shuffled), tracks of zero score are left out and landmarks of the
// filter state go first.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace tracker {
struct Feature;
}

namespace odometry {

class EKF;
class PoseTrailTracks;
struct Parameters;

using SlamTrackIndex = std::map<int, int>;
using LandmarkSlotMap = std::map<int, int>;

// Uniform in [0, 1) with 53 bits from two outputs of the generator.
double uniformFromTwoOutputs(std::mt19937 &generator);

// Fisher-Yates from the last index down, partner = output modulo (i + 1).
template <class T>
void shuffleWithGenerator(std::vector<T> &values, std::mt19937 &generator) {
    for (std::size_t i = values.size(); i-- > 1;) {
        const std::size_t j = generator() % (i + 1);
        std::swap(values[i], values[j]);
    }
}

struct WeightedDraw {
    double total = 0.0;
    std::vector<double> weights;
    std::size_t remaining = 0;
    // Entry 0 the current pose, entry k + 1 trail pose k: square root of the
    // distance (m) from the current position.
    std::vector<double> distances;
};

// Score of one candidate; 0 keeps it out of the visual update. Fails with
// "invalid scoring method" for a scoring method outside 0 to 3.
float computeTrackScore(const tracker::Feature &feature, const PoseTrailTracks &trackStore,
                        const SlamTrackIndex &slamTrackIndex, const std::vector<double> &distances,
                        std::optional<double> referenceValue, const Parameters &parameters);

class TrackSampler {
public:
    using ScoreFunction = std::function<float(const tracker::Feature &, const std::vector<double> &distances)>;

    // Weight table of the candidates under a caller's score function; the
    // per-pose distances are recomputed. Kept for `sample`.
    virtual void weights(const ScoreFunction &score, const EKF &ekf, const std::vector<tracker::Feature> &features,
                         const std::vector<std::size_t> &candidates) = 0;
    // One weighted draw without replacement from the latest `weights`.
    virtual bool sample(std::size_t &out) = 0;
    // Reorders `order` (feature indices) in place and drops zero-score
    // candidates; state landmarks (keys of slotMap) end up in front.
    virtual void computeVisualUpdateTrackOrder(const EKF &ekf, const PoseTrailTracks &trackStore,
                                               const std::vector<tracker::Feature> &features,
                                               const SlamTrackIndex &slamTrackIndex, const LandmarkSlotMap &slotMap,
                                               std::optional<double> referenceValue, std::mt19937 &generator,
                                               std::vector<std::size_t> &order) = 0;
    // The key of every entry of the latest order, at the same positions
    // (negative, larger for the tracks the draw favours): log(u) / score for
    // the weighted orders, -(1 + position in the shuffle) for the shuffle.
    virtual const std::vector<double> &orderKeys() const = 0;
    virtual ~TrackSampler();

    // Keeps a reference to `parameters`, which must outlive the sampler.
    static std::unique_ptr<TrackSampler> build(const Parameters &parameters);
};

} // namespace odometry

#endif
