#ifndef ORVANTA_TRACKER_RECORDS_IMAGE_PYRAMID_H
#define ORVANTA_TRACKER_RECORDS_IMAGE_PYRAMID_H

// Image pyramids as pyramidal Lucas-Kanade reads them: every level's image
// followed by its derivative image. Factories hand pyramids out of a bounded
// pool so that the level buffers are reused from frame to frame. The
// derivatives are made when first asked for: Lucas-Kanade reads them only on
// the image it tracks from, and a stereo pair's second image is only ever
// tracked into, or compared for duplicates.

#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace odometry {
struct ParametersTracker;
}
namespace util {
class Bitmap;
}

namespace tracker {

class ImagePyramid {
public:
    // Levels from full resolution down: image, derivatives, image, ... The
    // derivative entries have their size, type and borders from the start
    // but hold the derivatives only once withDerivatives() has been called.
    virtual std::vector<cv::Mat> &levels() = 0;
    virtual const std::vector<cv::Mat> &levels() const = 0;
    // The levels with every derivative entry filled.
    virtual const std::vector<cv::Mat> &withDerivatives() const { return levels(); }
    virtual ~ImagePyramid();

    class Factory {
    public:
        // Builds with the tracker block's flow window and level count; the
        // optical flow must run with the same two values. Keeps its own copy
        // of the block.
        static std::unique_ptr<Factory> build(const odometry::ParametersTracker &parameters);

        // `image`: 8-bit single channel. Throws "Allocator `CPU image
        // pyramid` reached max capacity: 100." when every pooled pyramid is held.
        virtual std::shared_ptr<ImagePyramid> build(const cv::Mat &image) = 0;
        // The same for the bitmap's matrix.
        virtual std::shared_ptr<ImagePyramid> build(util::Bitmap &bitmap) = 0;
        virtual ~Factory();
    };
};

} // namespace tracker

#endif
