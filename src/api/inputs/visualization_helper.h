#ifndef ORVANTA_API_INPUTS_VISUALIZATION_HELPER_H
#define ORVANTA_API_INPUTS_VISUALIZATION_HELPER_H

// Arranges the input images of one frame, pair or frame set on a canvas for
// the per-frame visualization record, with the rectangle of every camera
// view. It draws nothing itself: the odometry draws its results on the
// record later. Not thread safe: use it from the thread that adds frames.

#include "tracker/records/frame_visualization.h"

#include <opencv2/core.hpp>

#include <memory>

namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}
namespace util {
class Bitmap;
}

namespace api {

class FrameVisualizationVisualizer {
public:
    virtual ~FrameVisualizationVisualizer();
    // A bitmap shaped like the last composed canvas; fails before the first.
    virtual std::unique_ptr<util::Bitmap> createRenderTarget() = 0;
};

class VisualizationHelper : public FrameVisualizationVisualizer {
public:
    using Record = std::unique_ptr<odometry::FrameVisualization>;

    virtual Record visualizeFrame(std::shared_ptr<util::Bitmap> image) = 0;
    // Both images of equal type; equal heights side by side, equal widths stacked.
    virtual Record visualizeStereoFrames(std::shared_ptr<util::Bitmap> first, std::shared_ptr<util::Bitmap> second) = 0;
    // One to nine frames on a grid.
    virtual Record visualizeFrameSet(const tracker::FrameSet &set) = 0;
    virtual Record visualizeRgbd(const cv::Mat &color, const cv::Mat &depth, double depthScale, bool aligned) = 0;
    // `first` and `second` may be null.
    virtual Record visualizeDepth(const cv::Mat &depth, double depthScale, bool aligned, const util::Bitmap *first,
                                  const util::Bitmap *second) = 0;

    // `width` x `height` is the size of one camera view; the helper copies
    // what it reads of the parameters.
    static std::unique_ptr<VisualizationHelper> create(int width, int height, const odometry::Parameters &parameters);
};

// Depth units to grey: 4 metres and beyond white when the scale gives metres.
constexpr double DEPTH_TO_GREY = 63.75;

} // namespace api

#endif
