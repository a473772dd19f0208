#include "slam/optimization/point_parallax.h"

#include "slam/map/map.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace slam {

double widestParallaxDegrees(const Map &map, int mapPointId, const std::function<bool(int)> &accepted) {
    const Eigen::Vector3d point = map.mapPoint(mapPointId).position;
    // Every camera of every observer gives a ray: a stereo pair's own baseline
    // counts as parallax too. The rays run to the point's estimate, about
    // which the adjustment linearises.
    std::vector<Eigen::Vector3d> rays;
    for (int keyFrameId : map.observingKeyFrames(mapPointId)) {
        if (!accepted(keyFrameId)) continue;
        const KeyFrame &k = map.keyFrame(keyFrameId, true);
        for (const Observation::Measurement &m : map.observation(keyFrameId, mapPointId).measurements) {
            const Eigen::Vector3d centre = (k.pose * map.camera(m.cameraId).pose.inverse()).translation();
            const Eigen::Vector3d ray = point - centre;
            if (ray.norm() > 0.0) rays.push_back(ray.normalized());
        }
    }
    double smallestCosine = 1.0;
    for (std::size_t i = 0; i < rays.size(); ++i) {
        for (std::size_t j = i + 1; j < rays.size(); ++j)
            smallestCosine = std::min(smallestCosine, rays[i].dot(rays[j]));
    }
    return std::acos(std::clamp(smallestCosine, -1.0, 1.0)) * 180.0 / M_PI;
}

} // namespace slam
