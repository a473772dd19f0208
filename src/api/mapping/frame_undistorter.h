#ifndef ORVANTA_API_MAPPING_FRAME_UNDISTORTER_H
#define ORVANTA_API_MAPPING_FRAME_UNDISTORTER_H

// Re-images the frames of one camera through a distortion-free pinhole camera
// of the same image size, whose focal length is chosen so that the valid part
// of the undistorted picture just fills the frame. The per-pixel table is
// built once; afterwards the object is read-only and may be shared.

#include "orvanta/camera.h"
#include "orvanta/mapping.h"

#include <memory>

namespace slam {

class Undistorter {
public:
    // Fails with "x:460" / "x:461" for a width / height below 1 and with
    // "x:445" when no border of the picture gives a usable scale.
    // `interpolate`: bilinear sampling, for images of one byte per channel.
    static std::unique_ptr<Undistorter> build(std::shared_ptr<const orvanta::Camera> camera, int width, int height,
                                              bool interpolate);

    // The input itself when the camera has no distortion. The image must have
    // the size the undistorter was built for. Feature points and markers that
    // leave the pinhole image are dropped.
    virtual std::shared_ptr<orvanta::mapping::Frame> undistort(
        const std::shared_ptr<const orvanta::mapping::Frame> &frame) const = 0;

    // Null when the camera has no distortion.
    virtual std::shared_ptr<const orvanta::Camera> undistortedCamera() const = 0;
    // The pinhole's focal length relative to the mean of the source's.
    virtual double scale() const = 0;
    virtual ~Undistorter();
};

} // namespace slam

#endif
