#ifndef ORVANTA_TRACKER_FRAME_FRAME_H
#define ORVANTA_TRACKER_FRAME_FRAME_H

// One camera frame of a frame set: its image, camera model, optional depth
// attachment and externally computed features, plus the values that the
// frame-set layout records for its position. Frames are owned by their set,
// made once and reused for every later set that passes the same pooled object.

#include "orvanta/types.h"
#include "tracker/records/freak_descriptor_feature.h"
#include "tracker/records/image_pyramid.h"
#include "tracker/records/orb_descriptor_feature.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace orvanta {
struct InputFrame;
}
namespace util {
class Bitmap;
}

namespace tracker {

class Camera;
class DepthFrame;

struct RollingShutter {
    double shutterRollTimeSeconds = 0.0;
    bool rollingShutterLeftToRight = false;
};

// The part of frame B's image, in B's pixels, that frame A also sees.
struct OverlapRect {
    std::uint64_t frameA = 0;
    std::uint64_t frameB = 0;
    float left = 0.0f;
    float top = 0.0f;
    float right = 0.0f;
    float bottom = 0.0f;
};

class Frame {
public:
    std::shared_ptr<const Camera> camera;
    // Empty when the frame carries no image (feature-only input).
    std::shared_ptr<util::Bitmap> bitmap;
    std::shared_ptr<DepthFrame> depthFrame;
    // Non-zero only on the first frame of a rectified stereo pair.
    Eigen::Matrix4d stereoReprojection = Eigen::Matrix4d::Zero();
    // Colour source of a rectified copy whose `bitmap` is the grey version.
    std::shared_ptr<util::Bitmap> colorBitmap;
    // Opaque to frames and sets; released by every reset.
    std::shared_ptr<void> attachment;
    std::vector<orvanta::MonocularFeature> monoFeatures;
    std::vector<OrbDescriptorFeature> orbFeatures;
    std::vector<odometry::FreakDescriptorFeature> freakFeatures;
    // Built from the bitmap on first use by the tracker; dropped whenever the
    // frame's image is replaced.
    std::shared_ptr<ImagePyramid> pyramid;

    // Builds the pyramid from the bitmap unless the frame has one already.
    void buildPyramid(ImagePyramid::Factory &factory);

    virtual void setWidth(int width) = 0;
    virtual void setHeight(int height) = 0;
    virtual void setImuToCamera(const Eigen::Matrix4d &imuToCamera) = 0;
    virtual void setExtraValue(std::optional<double> value) = 0;
    virtual void setUndistorted(bool undistorted) = 0;
    virtual void setSourceIndex(int index) = 0;
    virtual void setIsDepth(bool isDepth) = 0;
    virtual void setDepthScale(double scale) = 0;
    virtual void setTags(const std::vector<std::int64_t> &tags) = 0;
    virtual void setPresent(bool present) = 0;
    virtual void setExposureTime(float seconds) = 0;
    virtual void setGain(float gain) = 0;
    virtual void reset() = 0;
    // References the caller's pixels without copying them.
    virtual void setFromInput(const orvanta::InputFrame &input) = 0;
    // Shares the other frame's bitmap.
    virtual void copyFrom(const Frame &other) = 0;
    // The queries below up to sourceIndex() read the layout's record of this
    // frame and need a built layout.
    virtual int framePosition() const = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual int inputWidth() const = 0;
    virtual int inputHeight() const = 0;
    virtual Eigen::Matrix4d imuToCamera() const = 0;
    virtual RollingShutter rollingShutter() const = 0;
    virtual bool isUndistorted() const = 0;
    virtual int sourceIndex() const = 0;
    virtual bool isDepth() const = 0;
    virtual double depthScale() const = 0;
    virtual std::optional<float> exposureTime() const = 0;
    virtual std::optional<float> gain() const = 0;
    // Calibrated camera of the frame (an undistorted copy has its source's);
    // keys the per-camera lists of the visualisation record.
    virtual int cameraIndex() const = 0;
    virtual ~Frame();
};

} // namespace tracker

#endif
