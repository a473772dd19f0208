// Merging duplicate map points after loop closure and relocalisation.

#include "slam/mapping/deduplicator.h"

#include "slam/map/map.h"

#include <absl/container/flat_hash_map.h>

namespace slam {
namespace {

class DeduplicatorImpl final : public Deduplicator {
public:
    void mergeMapPoints(Map &map, const std::vector<cv::DMatch> &matches) override {
        replacement.clear();
        for (const cv::DMatch &match : matches) {
            const int old = match.trainIdx;
            // A kept point that an earlier match folded away stands for the
            // point that survives it, so that chains (a <- b, b <- c) lose
            // nothing; a match leading back to its own old point (a <- a, or
            // a cycle) would remove the point to keep and is ignored.
            const int keep = survivorOf(match.queryIdx);
            if (keep == old) continue;
            replacement[old] = keep;
            copyObservations(map, old, keep);
        }
        for (const auto &entry : replacement) map.removeMapPoint(entry.first);
    }

private:
    int survivorOf(int keep) const {
        // No cycle can enter the table (see above); the bound only guards it.
        for (std::size_t steps = 0; steps <= replacement.size(); ++steps) {
            auto next = replacement.find(keep);
            if (next == replacement.end()) break;
            keep = next->second;
        }
        return keep;
    }

    void copyObservations(Map &map, int old, int keep) {
        // The old point's observer set does not change while copying: only
        // the kept point gains observers.
        const std::vector<int> &observers = map.sortedObservingKeyFrames(old);
        observersScratch.assign(observers.begin(), observers.end());
        for (int keyFrameId : observersScratch) {
            if (map.hasObservation(keyFrameId, keep)) continue;
            const Observation copy = map.observation(keyFrameId, old);
            Observation &added = map.addObservation(keyFrameId, keep);
            added = copy;
            added.mapPointId = keep;
        }
    }

    // Removed point -> kept point.
    absl::flat_hash_map<int, int> replacement;
    std::vector<int> observersScratch;
};

} // namespace

Deduplicator::~Deduplicator() = default;

std::unique_ptr<Deduplicator> Deduplicator::build(const odometry::ParametersSlam &) {
    return std::make_unique<DeduplicatorImpl>();
}

} // namespace slam
