#ifndef ORVANTA_API_MAPPING_ALIGNER_H
#define ORVANTA_API_MAPPING_ALIGNER_H

// Re-projects depth images of one depth camera into the view of a target
// camera: a 16-bit depth map of the target's size in which the nearest
// surface wins. The ray of every depth pixel is computed once; afterwards the
// object is read-only and may be shared.

#include "orvanta/camera.h"
#include "orvanta/mapping.h"

#include <array>
#include <memory>

namespace slam {

class Aligner {
public:
    using Matrix4 = std::array<std::array<double, 4>, 4>;

    // `depthToTarget`: homogeneous transform from depth-camera to
    // target-camera coordinates.
    static std::unique_ptr<Aligner> build(std::shared_ptr<const orvanta::Camera> depthCamera,
                                          const Matrix4 &depthToTarget, int targetWidth, int targetHeight,
                                          int depthWidth, int depthHeight);

    // A new frame with the target's pose and camera and the depth frame's
    // depth scale. Both images must have the sizes the aligner was built for.
    virtual std::shared_ptr<orvanta::mapping::Frame> align(
        const std::shared_ptr<const orvanta::mapping::Frame> &target,
        const std::shared_ptr<const orvanta::mapping::Frame> &depth) const = 0;
    virtual ~Aligner();
};

} // namespace slam

#endif
