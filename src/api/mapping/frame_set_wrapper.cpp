/*
 * Turns one tracker frame set into public frames and answers alignment and undistortion requests
 * on them. The constructor creates a frame for each image the tracker set provides and leaves the
 * others null. Both image operations follow one pattern: look up the tool for the frame's camera
 * in the shared caches, build and insert it on a miss, then run it. A tool is thus configured by
 * the first request for its camera, and later requests with that camera object must fit that
 * configuration.
 */
#include "api/mapping/frame_set_wrapper.h"

#include "api/mapping/aligner.h"
#include "api/mapping/frame_undistorter.h"
#include "tracker/frame/frame_set.h"
#include "tracker/frame/image.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"

namespace slam {
namespace {

using orvanta::mapping::Frame;

// Sets camera, image and scale and leaves the rest of the frame at its defaults. The constructor
// passes a scale of -1.0 for images that hold no depth.
std::shared_ptr<Frame> newFrame(FrameSetWrapper::Camera camera, std::shared_ptr<const orvanta::Bitmap> image,
                                double depthScale) {
    auto frame = std::make_shared<Frame>();
    frame->cameraPose.camera = std::move(camera);
    frame->image = std::move(image);
    frame->depthScale = depthScale;
    return frame;
}

// Copies the frame object while its image pointer still refers to the same bitmap; a null frame
// stays null.
std::shared_ptr<Frame> copyOf(const std::shared_ptr<Frame> &frame) {
    return frame ? std::make_shared<Frame>(*frame) : nullptr;
}

using Matrix4 = std::array<std::array<double, 4>, 4>;

Matrix4 identity() {
    Matrix4 m{};
    for (int i = 0; i < 4; ++i) m[i][i] = 1.0;
    return m;
}

// Applied to a column vector, the result performs b first and then a. The sums build on the zeros
// from the braces.
Matrix4 product(const Matrix4 &a, const Matrix4 &b) {
    Matrix4 result{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            for (int i = 0; i < 4; ++i) result[r][c] += a[r][i] * b[i][c];
    return result;
}

} // namespace

FrameSetWrapper::FrameSetWrapper(const tracker::FrameSet &frameSet, Camera primaryCamera, Camera secondaryCamera,
                                 Camera depthCamera, bool depthAligned, std::shared_ptr<ImageToolCaches> caches,
                                 const Motion &motion)
    : aligned(depthAligned), caches(std::move(caches)), keyFrameMotion(motion) {
    tracker::FrameSet::FrameList scratch;
    const std::shared_ptr<util::Bitmap> primary = frameSet.vioFrameBitmap(0);
    if (primary) primaryFrame = newFrame(primaryCamera, primary, -1.0);
    const std::shared_ptr<util::Bitmap> color = frameSet.vioFrameColorBitmap(0, scratch);
    // The colour image gets the primary camera, as it is another picture from the same camera
    // index 0.
    if (color) rgbFrame = newFrame(primaryCamera, color, -1.0);
    const std::shared_ptr<tracker::DepthFrame> depth = frameSet.depthSourceFrame(scratch);
    if (depth) depthFrame = newFrame(depthCamera, depth->getDepthBitmap(), depth->getDepthScale());
    // Both VIO frames carry one bitmap when the second is only a view of the
    // first (mono input through a stereo layout): no second camera image.
    const std::shared_ptr<util::Bitmap> secondary = frameSet.vioFrameBitmap(1);
    if (secondary && secondary != primary) secondaryFrame = newFrame(std::move(secondaryCamera), secondary, -1.0);
}

// The copy constructor first shares the frame pointers, then each is replaced by a copy. The
// caches stay shared, so tools built through a clone also serve the original.
std::shared_ptr<FrameSetWrapper> FrameSetWrapper::clone() const {
    auto copy = std::make_shared<FrameSetWrapper>(*this);
    copy->primaryFrame = copyOf(primaryFrame);
    copy->secondaryFrame = copyOf(secondaryFrame);
    copy->rgbFrame = copyOf(rgbFrame);
    copy->depthFrame = copyOf(depthFrame);
    return copy;
}

std::shared_ptr<Frame> FrameSetWrapper::getAlignedDepthFrame(const std::shared_ptr<const Frame> &target) const {
    // Aligning needs the target's image size; a released image is no target.
    if (!target || !target->image) util::throwError("getAlignedDepthFrame called with null target");
    if (!depthFrame || !depthFrame->image) util::throwError("getAlignedDepthFrame called with null depth frame");
    if (!target->cameraPose.camera || !depthFrame->cameraPose.camera) {
        util::throwError("getAlignedDepthFrame called with a frame without camera");
    }
    const orvanta::Bitmap &targetImage = *target->image;
    const orvanta::Bitmap &depthImage = *depthFrame->image;
    // Depth that already matches the target in camera object and size needs no work. The wrapper's
    // own frame is returned here, not a copy, so changes made by the caller show up in this frame
    // set.
    if (aligned && target->cameraPose.camera == depthFrame->cameraPose.camera &&
        targetImage.getWidth() == depthImage.getWidth() && targetImage.getHeight() == depthImage.getHeight()) {
        return depthFrame;
    }
    std::shared_ptr<const Aligner> aligner = caches->aligners.find(target->cameraPose.camera);
    if (!aligner) {
        // Chains depth camera to world to target camera. Depth that is already aligned shares the
        // target's viewpoint and differs at most in size or camera model, so identity is enough.
        // The matrix is computed on a cache miss and reused afterwards, which relies on the two
        // cameras keeping their relative pose.
        const Matrix4 depthToTarget = aligned ? identity()
                                              : product(target->cameraPose.getWorldToCameraMatrix(),
                                                        depthFrame->cameraPose.getCameraToWorldMatrix());
        // Using the returned pointer matters: if another thread inserted first, its aligner is
        // kept and this one is discarded.
        aligner = caches->aligners.insert(target->cameraPose.camera,
                                          Aligner::build(depthFrame->cameraPose.camera, depthToTarget,
                                                         targetImage.getWidth(), targetImage.getHeight(),
                                                         depthImage.getWidth(), depthImage.getHeight()));
    }
    return aligner->align(target, depthFrame);
}

std::shared_ptr<Frame> FrameSetWrapper::getUndistortedFrame(const std::shared_ptr<const Frame> &distortedFrame) const {
    if (!distortedFrame || !distortedFrame->image) {
        util::throwError("getUndistortedFrame called with null distortedFrame");
    }
    if (!distortedFrame->cameraPose.camera) util::throwError("getUndistortedFrame called with a frame without camera");
    const Camera &camera = distortedFrame->cameraPose.camera;
    // The key is the camera object alone, so the first image seen for a camera fixes the size and
    // the sampling mode. If the camera has distortion, a later image of another size makes
    // undistort() fail.
    std::shared_ptr<const Undistorter> undistorter = caches->undistorters.find(camera);
    if (!undistorter) {
        const orvanta::Bitmap &image = *distortedFrame->image;
        // Bilinear sampling only exists for one byte per channel.
        const bool interpolate = util::bytesPerChannel(util::dataType(image.getColorFormat())) == 1;
        undistorter = caches->undistorters.insert(
            camera, Undistorter::build(camera, image.getWidth(), image.getHeight(), interpolate));
    }
    // For a camera without distortion this is the input frame itself, not a new one.
    return undistorter->undistort(distortedFrame);
}

} // namespace slam
