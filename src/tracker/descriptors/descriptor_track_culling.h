#ifndef ORVANTA_TRACKER_DESCRIPTORS_DESCRIPTOR_TRACK_CULLING_H
#define ORVANTA_TRACKER_DESCRIPTORS_DESCRIPTOR_TRACK_CULLING_H

// Choosing which descriptor tracks to drop when there are more than wanted:
// tracks seen in one camera only beyond their share first, then tracks seen
// in two. Long tracks are kept; the odometry's tracker also keeps them
// spread over the image by thinning the most crowded grid cells first.

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace tracker {

// (track length, track id)
using CullEntry = std::pair<std::uint64_t, int>;

struct CullExcess {
    int mono;
    int stereo;
};

// Single-view tracks may hold at most wanted * monoFraction places.
CullExcess cullExcess(int wanted, float monoFraction, int monoCount, int stereoCount);

// Appends to `culled` the ids of the `excess` shortest tracks, ties broken
// by a shuffle with the engine. `tracks` is reordered.
void cullShortest(std::vector<CullEntry> &tracks, int excess, std::mt19937 &engine, std::vector<int> &culled);

// Appends to `culled` the ids of `excess` tracks taken from the fullest
// buckets, one per bucket and round, the shortest of each bucket first.
// Buckets lose the culled entries; `order` is scratch.
void cullFromBuckets(std::vector<std::vector<CullEntry>> &buckets, int excess, std::mt19937 &engine,
                     std::vector<std::pair<std::uint64_t, std::uint64_t>> &order, std::vector<int> &culled);

} // namespace tracker

#endif
