#ifndef ORVANTA_AFT_SLAMSIDE_SLAM_MAP_CULLING_RULES_H
#define ORVANTA_AFT_SLAMSIDE_SLAM_MAP_CULLING_RULES_H

// The choices of the SLAM map culling, free of its state: where the next
// condensed segment ends, and which key frame a count-bounded map merges
// away first.

#include "aft/window/slam_back_end.h"

#include <cstdint>

namespace slam {
class Map;
}

namespace aft {

struct SegmentEndRule {
    std::int32_t spacing = 4;
    std::int32_t lag = 8;
    // Prefer the oldest key frame past the spacing that carries an absolute
    // pose prior, however new.
    bool preferAbsolutePriors = false;
};

// The id of the key frame that ends the segment starting at `anchorId`; -1
// when none qualifies yet. The first segment may end one frame earlier.
int nextSegmentEnd(const slam::Map &map, int anchorId, bool firstSegment, const SegmentEndRule &rule);

struct MergeCandidate {
    int keyFrameId = -1; // -1: none
    int newerId = -1;
    // The path through the key frame from its previous to its newer
    // neighbour, in metres.
    float pathLength = 0.0f;
};

// The key frame, of those at least `protectedNewest` positions behind the
// newest and not shared, whose path length weighted by 1 / sqrt(position + 2)
// is smallest; of equal scores the newer.
MergeCandidate selectKeyFrameToMerge(const slam::Map &map, int protectedNewest, const VariableIdSet *shared);

} // namespace aft

#endif
