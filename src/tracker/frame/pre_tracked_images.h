#ifndef ORVANTA_TRACKER_FRAME_PRE_TRACKED_IMAGES_H
#define ORVANTA_TRACKER_FRAME_PRE_TRACKED_IMAGES_H

// Tracker images for features detected and tracked elsewhere: every feature
// carries a track id and its position in one or two views. `track` continues
// the previous frame's features by id and `detect` offers the features whose
// ids were not continued, so the tracker works on these images as on any
// others. The first call fixes the image size and transforms.

#include "tracker/frame/image.h"

#include <Eigen/Core>

#include <memory>
#include <utility>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace tracker {

class Image::PreTrackedFactory {
public:
    using ImagePair = std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>>;
    using Transforms = std::vector<Eigen::Matrix4d>;
    using CameraPtr = std::shared_ptr<const Camera>;

    // The parameters must outlive the factory; images must not outlive it.
    static std::unique_ptr<PreTrackedFactory> create(const odometry::Parameters &parameters);

    // A primary without bitmap and without depth.
    virtual std::unique_ptr<Image> createPreTracked(int width, int height, const std::vector<Feature> &features,
                                                    CameraPtr camera, const Transforms &imuToCamera) = 0;
    // Bitmaps may be null; given ones are prepared as plain tracker images.
    virtual ImagePair createPreTrackedStereo(int width, int height, const std::vector<Feature> &features,
                                             CameraPtr firstCamera, CameraPtr secondCamera,
                                             const util::Bitmap *firstBitmap, const util::Bitmap *secondBitmap,
                                             const Transforms &imuToCamera) = 0;
    // Primary with a copy of the depth bitmap; the secondary views the
    // primary's points through that depth in the depth camera.
    virtual ImagePair createPreTrackedDepth(int width, int height, const std::vector<Feature> &features,
                                            CameraPtr camera, CameraPtr depthCamera, const util::Bitmap *depth,
                                            double depthScale, bool aligned, const Transforms &imuToCamera) = 0;
    virtual ImagePair createPreTrackedDepthWithBitmaps(int width, int height, const std::vector<Feature> &features,
                                                       CameraPtr camera, CameraPtr depthCamera,
                                                       const util::Bitmap *depth, const util::Bitmap *colour,
                                                       const util::Bitmap *second, double depthScale, bool aligned,
                                                       const Transforms &imuToCamera) = 0;
    virtual ~PreTrackedFactory();
};

} // namespace tracker

#endif
