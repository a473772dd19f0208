/*
 * Collects candidate matches and filters them greedily. Each filtering selection empties the sets
 * or counter it needs, then gives select a predicate that both tests a match and records it.
 * Because select calls the predicate in order of distance, the first match to claim an item wins.
 * The survivors replace the list, so a later selection sees only those and whatever was added
 * since.
 */
#include "util/math/unique_matcher.h"

#include "util/containers/stamped_index_map.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace util {
namespace {

class UniqueMatcherImpl : public UniqueMatcher {
public:
    void clear() final { matches.clear(); }

    void add(const cv::DMatch &match) final { matches.push_back(match); }

    const std::vector<cv::DMatch> &selectOneToOne() final {
        usedA.clear();
        usedB.clear();
        return select([this](const cv::DMatch &m) {
            // Both items are tested before either is recorded, so a rejected match blocks nothing.
            // With (query 0, train 0, 0.1), (query 0, train 1, 0.2) and (query 1, train 1, 0.3),
            // the second is dropped but leaves train 1 free for the third.
            if (usedA.contains(m.trainIdx) || usedB.contains(m.queryIdx)) return false;
            usedA.insert(m.trainIdx);
            usedB.insert(m.queryIdx);
            return true;
        });
    }

    const std::vector<cv::DMatch> &selectUniqueTrain() final {
        usedA.clear();
        return select([this](const cv::DMatch &m) { return usedA.insert(m.trainIdx); });
    }

    const std::vector<cv::DMatch> &selectUniqueQuery() final {
        usedA.clear();
        return select([this](const cv::DMatch &m) { return usedA.insert(m.queryIdx); });
    }

    const std::vector<cv::DMatch> &selectPerTrainLimit(std::uint64_t limit) final {
        perTrainCount.clear();
        return select([this, limit](const cv::DMatch &m) {
            std::uint64_t &count = perTrainCount[std::int64_t(m.trainIdx)];
            // Only kept matches are counted; a limit of 0 keeps none.
            if (count >= limit) return false;
            ++count;
            return true;
        });
    }

    const std::vector<cv::DMatch> &sortedMatches() final {
        return select([](const cv::DMatch &) { return true; });
    }

private:
    // Stable sort by distance without the temporary buffer std::stable_sort
    // allocates: sort (distance, position) keys, which are all distinct, then
    // keep the wanted matches in that order. Every buffer keeps its capacity.
    template <class Keep>
    const std::vector<cv::DMatch> &select(Keep keep) {
        order.clear();
        for (std::size_t i = 0; i < matches.size(); ++i) {
            const float d = matches[i].distance;
            // NaN would break the ordering that std::sort relies on.
            order.push_back({std::isnan(d) ? std::numeric_limits<float>::infinity() : d, std::uint32_t(i)});
        }
        std::sort(order.begin(), order.end(), [](const Key &a, const Key &b) {
            // Distances 0.5, 0.2, 0.5 give positions 1, 0, 2: the position decides ties.
            return a.distance < b.distance || (a.distance == b.distance && a.position < b.position);
        });
        kept.clear();
        for (const Key &key : order) {
            const cv::DMatch &m = matches[key.position];
            if (keep(m)) kept.push_back(m);
        }
        // The old list moves to kept, whose contents the next selection discards.
        matches.swap(kept);
        return matches;
    }

    struct Key {
        float distance;
        std::uint32_t position;
    };

    // Emptied at the start of every selection, keeping their memory.
    StampedIndexMap usedA;
    // Used by selectOneToOne alone, for query indices.
    StampedIndexMap usedB;
    StampedIndexMap perTrainCount;
    std::vector<cv::DMatch> matches;
    std::vector<cv::DMatch> kept;
    std::vector<Key> order;
};

} // namespace

UniqueMatcher::~UniqueMatcher() = default;

std::unique_ptr<UniqueMatcher> UniqueMatcher::create() { return std::make_unique<UniqueMatcherImpl>(); }

} // namespace util
