#ifndef ORVANTA_SLAM_REGISTRATION_MULTIWAY_REGISTRATION_H
#define ORVANTA_SLAM_REGISTRATION_MULTIWAY_REGISTRATION_H

// Registers the key-frame point clouds of the whole map against each other
// and moves the key frames accordingly. This build has no implementation.

namespace slam {

class Map;

class MultiwayRegistration {
public:
    virtual ~MultiwayRegistration() = default;
    // True when the key-frame poses were updated.
    virtual bool apply(Map &map) = 0;
};

} // namespace slam

#endif
