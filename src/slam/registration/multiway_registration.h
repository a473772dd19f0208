#ifndef ORVANTA_SLAM_REGISTRATION_MULTIWAY_REGISTRATION_H
#define ORVANTA_SLAM_REGISTRATION_MULTIWAY_REGISTRATION_H

// Corrects the whole map's key-frame poses by registering pieces of its
// point clouds against each other: the key-frame chain is cut into
// fragments of consecutive key frames, every pair of fragments that are not
// neighbours and lie close together is registered by ICP, each accepted
// registration becomes a loop closure between the fragments' first key
// frames, and a pose graph of a scratch copy of the map is optimised and
// copied back.

#include <functional>
#include <memory>

namespace odometry {
struct Parameters;
}

namespace slam {

class ICP;
class Map;
class MapOptimizer;
class MapSearch;

class MultiwayRegistration {
public:
    using IcpBuilder = std::function<std::unique_ptr<ICP>(const odometry::Parameters &, MapSearch &)>;

    // Copies the settings it reads and takes the map optimiser. Its own ICP
    // comes from `buildIcp` with a map search of its own and keeps no
    // key-frame clouds between calls (fragments change as the map grows).
    // Throws "Orvanta error: …" for a fragment size of 0.
    static std::unique_ptr<MultiwayRegistration> build(const odometry::Parameters &parameters,
                                                       std::unique_ptr<MapOptimizer> mapOptimizer,
                                                       const IcpBuilder &buildIcp);

    virtual ~MultiwayRegistration() = default;
    // True when the key-frame poses were updated from an optimisation; false
    // when nothing was registered or the optimisation failed (the map is
    // then untouched).
    virtual bool apply(Map &map) = 0;
};

} // namespace slam

#endif
