/*
 * Decides how many tracks are surplus and which ones go. cullExcess splits the surplus into
 * single-view and two-view tracks, and either cullShortest or cullFromBuckets then picks the ids.
 * Both shuffle before a stable sort, so ties fall at random yet repeat for an equal engine state
 * and input order.
 */
#include "tracker/descriptors/descriptor_track_culling.h"

#include "util/base/error.h"

#include <algorithm>

namespace tracker {
namespace {

template <class T>
void shuffle(std::vector<T> &items, std::mt19937 &engine) {
    for (std::size_t i = items.size(); i-- > 1;) {
        const std::uint32_t r = static_cast<std::uint32_t>(engine());
        std::swap(items[i], items[r % static_cast<std::uint32_t>(i + 1)]);
    }
}

} // namespace

// Wanted 100, fraction 0.5, 70 mono and 60 stereo tracks: the cap is 50, so 20 mono and 60 + 50 -
// 100 = 10 stereo tracks go. Negative results mean there is nothing to cull.
CullExcess cullExcess(int wanted, float monoFraction, int monoCount, int stereoCount) {
    const int monoCap = static_cast<int>(float(wanted) * monoFraction);
    const int keptMono = std::min(monoCount, monoCap);
    return {monoCount - monoCap, stereoCount + keptMono - wanted};
}

void cullShortest(std::vector<CullEntry> &tracks, int excess, std::mt19937 &engine, std::vector<int> &culled) {
    shuffle(tracks, engine);
    std::stable_sort(tracks.begin(), tracks.end(),
                     [](const CullEntry &a, const CullEntry &b) { return a.first < b.first; });
    const std::size_t count = std::min(tracks.size(), static_cast<std::size_t>(std::max(excess, 0)));
    for (std::size_t i = 0; i < count; ++i) culled.push_back(tracks[i].second);
}

void cullFromBuckets(std::vector<std::vector<CullEntry>> &buckets, int excess, std::mt19937 &engine,
                     std::vector<std::pair<std::uint64_t, std::uint64_t>> &order, std::vector<int> &culled) {
    if (excess <= 0) return;
    order.clear();
    for (std::size_t i = 0; i < buckets.size(); ++i) order.emplace_back(buckets[i].size(), i);
    shuffle(order, engine);
    std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (std::vector<CullEntry> &bucket : buckets)
        if (bucket.size() > 1)
            std::sort(bucket.begin(), bucket.end(),
                      [](const CullEntry &a, const CullEntry &b) { return a.first > b.first; });

    int removed = 0;
    while (removed < excess && !order.empty()) {
        const std::size_t size = buckets[order.front().second].size();
        if (size == 0) {
            util::warn("Track culling removed too much.");
            break;
        }
        // Buckets of the current largest size form a prefix of the order, so the first smaller one
        // ends the round. Sizes 5, 3, 3 with excess 4 go to 4, 3, 3, then 3, 3, 3, then 2, 2, 3.
        for (std::size_t i = 0; i < order.size() && removed < excess; ++i) {
            std::vector<CullEntry> &bucket = buckets[order[i].second];
            if (bucket.size() != size) break;
            culled.push_back(bucket.back().second);
            bucket.pop_back();
            ++removed;
        }
    }
    if (removed != excess) util::warn("Track culling did not remove correct number of tracks.");
}

} // namespace tracker
