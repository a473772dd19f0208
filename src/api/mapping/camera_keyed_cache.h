#ifndef ORVANTA_API_MAPPING_CAMERA_KEYED_CACHE_H
#define ORVANTA_API_MAPPING_CAMERA_KEYED_CACHE_H

// One shared tool per camera (keyed by the camera object), filled from the
// threads of the mapping outputs' consumers. Tools are built outside the lock,
// because building one scans a whole image; the first one inserted for a
// camera is kept and handed to everyone.

#include "orvanta/camera.h"

#include <map>
#include <memory>
#include <mutex>

namespace slam {

template <class Tool>
class CameraKeyedCache {
public:
    using Camera = std::shared_ptr<const orvanta::Camera>;

    // Null when the camera has no tool yet.
    std::shared_ptr<const Tool> find(const Camera &camera) const {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = tools.find(camera);
        return it == tools.end() ? nullptr : it->second;
    }

    // Keeps `built` unless another thread stored one first; returns the kept one.
    std::shared_ptr<const Tool> insert(const Camera &camera, std::shared_ptr<const Tool> built) {
        std::lock_guard<std::mutex> lock(mutex);
        return tools.emplace(camera, std::move(built)).first->second;
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex);
        return tools.size();
    }

private:
    mutable std::mutex mutex;
    // Holding the cameras keeps their addresses from being reused.
    std::map<Camera, std::shared_ptr<const Tool>> tools;
};

class Aligner;
class Undistorter;

// The caches one mapper shares with every frame set it publishes.
struct ImageToolCaches {
    CameraKeyedCache<Aligner> aligners;
    CameraKeyedCache<Undistorter> undistorters;
};

} // namespace slam

#endif
