#ifndef ORVANTA_SLAM_MAP_SET_REUSE_H
#define ORVANTA_SLAM_MAP_SET_REUSE_H

// absl's clear() frees the storage of a hash set beyond 127 slots; working
// sets refilled on every call are emptied element by element instead, so
// that they keep their storage and the next fill allocates nothing.

namespace slam {

template <class HashSet>
void emptyKeepingStorage(HashSet &set) {
    set.erase(set.begin(), set.end());
}

} // namespace slam

#endif
