/*
 * Checks how FrameSetWrapper turns a tracker frame set into mapping frames and derives aligned
 * depth and undistorted frames from them. KeyFrameImages builds the frame set and keeps its
 * bitmaps; Cameras keeps the cameras and the tool caches and wraps a set with them. Many checks
 * compare pointers, which tells a shared image or frame from a copy. The aligned depth tests go
 * from the shortcut that returns the depth frame itself to real re-projection, by changing size,
 * camera or poses.
 */
#include "api/mapping/frame_set_wrapper.h"

#include "api/mapping/mapping_cameras.h"
#include "parameters/parameters.h"
#include "tracker/frame/frame_fixtures.h"
#include "tracker/frame/frame_set.h"
#include "tracker/frame/image.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace {

using orvanta::ColorFormat;
using orvanta::mapping::Frame;
using slam::FrameSetWrapper;

constexpr int WIDTH = 64, HEIGHT = 48;
// A power of two, so metre values such as 2.0 and 2.5 convert to units exactly: 2048 and 2560.
constexpr double DEPTH_UNIT = 1.0 / 1024.0;

// An empty result means that nothing was thrown.
std::string wrapperErrorOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

// Two VIO frames and, optionally, a depth image on the first.
struct KeyFrameImages {
    odometry::Parameters parameters;
    test::SetBuilder builder;
    std::shared_ptr<util::Bitmap> left = test::greyBitmap(WIDTH, HEIGHT, 10);
    std::shared_ptr<util::Bitmap> right = test::greyBitmap(WIDTH, HEIGHT, 20);
    std::shared_ptr<util::Bitmap> depth;

    // sameBitmapTwice puts the left bitmap in both frames; a depthWidth of 0 leaves the set
    // without depth.
    KeyFrameImages(bool sameBitmapTwice, int depthWidth) {
        builder.add(left);
        builder.add(sameBitmapTwice ? left : right);
        builder.build();
        if (depthWidth > 0) {
            // Keeps the aspect ratio, multiplying before the integer division: 32 * 48 / 64 = 24.
            const int depthHeight = depthWidth * HEIGHT / WIDTH;
            depth = test::depthBitmap(depthWidth, depthHeight, 0);
            // One sample, 2 m away at the image centre, so tests can count exactly which pixels it
            // reaches.
            depth->getMat().at<std::uint16_t>(depthHeight / 2, depthWidth / 2) = 2048;
            std::shared_ptr<tracker::DepthFrame> frame = tracker::DepthFrame::create(parameters);
            frame->reset(depthWidth, depthHeight, DEPTH_UNIT, true, nullptr, nullptr, Eigen::Matrix4d::Identity(),
                         nullptr);
            frame->setDepthBitmap(depth, nullptr);
            // Attached to the first frame, the one the wrapper presents as primary.
            builder.set.frames[0]->depthFrame = frame;
        }
    }
};

// Copies of this struct share cameras and caches through the pointers, so a test can replace one
// camera and keep the rest.
struct Cameras {
    std::shared_ptr<const orvanta::Camera> primary = test::trackerCamera(WIDTH, HEIGHT, 40.0);
    std::shared_ptr<const orvanta::Camera> secondary = test::trackerCamera(WIDTH, HEIGHT, 40.0);
    // The very same object as primary by default. The initialiser reads primary, so it must stay
    // declared after it.
    std::shared_ptr<const orvanta::Camera> depth = primary;
    std::shared_ptr<slam::ImageToolCaches> caches = std::make_shared<slam::ImageToolCaches>();

    // The last argument is the motion; its distinct values let a test recognise an element by its
    // index.
    FrameSetWrapper wrap(const KeyFrameImages &images, bool depthAligned = true) const {
        return FrameSetWrapper(images.builder.set, primary, secondary, depth, depthAligned, caches, {1, 2, 3, 4, 5, 6});
    }
};

TEST(FrameSetWrapper, BuildsTheFramesOfTheKeyFrame) {
    const Cameras cameras;
    struct Case {
        const char *name;
        bool sameBitmapTwice;
        int depthWidth;
    };
    for (const Case &c : {Case{"stereo with depth", false, WIDTH}, Case{"one bitmap twice", true, 0}}) {
        SCOPED_TRACE(c.name);
        const KeyFrameImages images(c.sameBitmapTwice, c.depthWidth);
        const FrameSetWrapper wrapper = cameras.wrap(images);
        ASSERT_NE(wrapper.primaryFrame, nullptr);
        EXPECT_EQ(wrapper.primaryFrame->image, images.left);
        EXPECT_EQ(wrapper.primaryFrame->cameraPose.camera, cameras.primary);
        // A frame that is not depth carries -1 as its scale.
        EXPECT_EQ(wrapper.primaryFrame->depthScale, -1.0);
        ASSERT_NE(wrapper.rgbFrame, nullptr);
        EXPECT_EQ(wrapper.rgbFrame->image, images.left); // no colour bitmap: the grey one
        // Index 5 is the last of the six motion values given in wrap.
        EXPECT_EQ(wrapper.motion()[5], 6.0);
        // When both tracker frames hold one bitmap there is no second view, so the secondary frame
        // is null.
        if (c.sameBitmapTwice) {
            EXPECT_EQ(wrapper.secondaryFrame, nullptr);
        } else {
            ASSERT_NE(wrapper.secondaryFrame, nullptr);
            EXPECT_EQ(wrapper.secondaryFrame->image, images.right);
            EXPECT_EQ(wrapper.secondaryFrame->cameraPose.camera, cameras.secondary);
        }
        if (c.depthWidth == 0) {
            EXPECT_EQ(wrapper.depthFrame, nullptr);
        } else {
            ASSERT_NE(wrapper.depthFrame, nullptr);
            EXPECT_EQ(wrapper.depthFrame->image, images.depth);
            EXPECT_EQ(wrapper.depthFrame->depthScale, DEPTH_UNIT);
        }
    }
}

TEST(FrameSetWrapper, CloneHasFramesOfItsOwnThatShareTheImages) {
    const Cameras cameras;
    const KeyFrameImages images(false, WIDTH);
    FrameSetWrapper wrapper = cameras.wrap(images);
    // Cloned before the original is changed: neither the dropped image nor the moved pose below
    // may show in the clone.
    const std::shared_ptr<FrameSetWrapper> clone = wrapper.clone();
    wrapper.primaryFrame->image = nullptr;
    wrapper.primaryFrame->cameraPose.pose.position.x = 5.0;
    // Stops here if both share one frame, as the clone's image would then be the null set above.
    ASSERT_NE(clone->primaryFrame, wrapper.primaryFrame);
    EXPECT_EQ(clone->primaryFrame->image, images.left);
    EXPECT_EQ(clone->primaryFrame->cameraPose.pose.position.x, 0.0);
    EXPECT_EQ(clone->depthFrame->image, images.depth);
}

TEST(FrameSetWrapper, AlignedDepthOfTheSameSizeIsTheDepthFrameItself) {
    const Cameras cameras;
    const KeyFrameImages sameSize(false, WIDTH);
    const FrameSetWrapper wrapper = cameras.wrap(sameSize);
    // Pointer equality: with aligned depth of matching size nothing is re-projected.
    EXPECT_EQ(wrapper.getAlignedDepthFrame(wrapper.primaryFrame), wrapper.depthFrame);

    // Half-size depth for the full-size primary: re-projected, one target
    // pixel per depth pixel plus its neighbours.
    // The half-size depth image's camera is the primary one scaled.
    Cameras halfCameras = cameras;
    // Describes the same lens at 32 x 24. The cast needs the primary to be an api::CameraImpl and
    // throws otherwise.
    halfCameras.depth = std::make_shared<api::ScaledCamera>(
        dynamic_cast<const api::CameraImpl &>(*cameras.primary).camera, WIDTH / 2, HEIGHT / 2);
    const KeyFrameImages halfSize(false, WIDTH / 2);
    const FrameSetWrapper half = halfCameras.wrap(halfSize);
    const std::shared_ptr<Frame> aligned = half.getAlignedDepthFrame(half.primaryFrame);
    ASSERT_NE(aligned, half.depthFrame);
    EXPECT_EQ(aligned->image->getWidth(), WIDTH);
    EXPECT_EQ(aligned->image->getHeight(), HEIGHT);
    EXPECT_EQ(aligned->cameraPose.camera, cameras.primary);
    const cv::Mat &out = dynamic_cast<const util::Bitmap &>(*aligned->image).getMat();
    // The target has twice the resolution in both directions, so the one sample paints 3 x 3
    // pixels.
    EXPECT_EQ(cv::countNonZero(out), 9);
    EXPECT_EQ(out.at<std::uint16_t>(HEIGHT / 2, WIDTH / 2), 2048);
}

TEST(FrameSetWrapper, UnalignedDepthFollowsTheFramePoses) {
    Cameras cameras;
    // An object of its own with the same calibration. Together with the false flag below, it makes
    // equal-sized depth go through re-projection instead of being returned as it is.
    cameras.depth = test::trackerCamera(WIDTH, HEIGHT, 40.0);
    const KeyFrameImages images(false, WIDTH);
    FrameSetWrapper wrapper = cameras.wrap(images, false);
    // The colour camera sits 0.5 m behind the depth camera: the sample on the
    // optical axis is 2.5 m away from it.
    wrapper.primaryFrame->cameraPose.pose = test::poseAt(1.0, 1.0, 1.0);
    wrapper.depthFrame->cameraPose.pose = test::poseAt(1.0, 1.0, 1.5);
    const std::shared_ptr<Frame> aligned = wrapper.getAlignedDepthFrame(wrapper.primaryFrame);
    const cv::Mat &out = dynamic_cast<const util::Bitmap &>(*aligned->image).getMat();
    // 2 m from the depth camera plus the 0.5 m between the cameras is 2.5 m, times 1024 is 2560.
    EXPECT_EQ(out.at<std::uint16_t>(HEIGHT / 2, WIDTH / 2), 2560);
    // Equal resolutions, so nothing is painted around the sample.
    EXPECT_EQ(cv::countNonZero(out), 1);
}

TEST(FrameSetWrapper, UndistortedFramesShareOneUndistorterPerCamera) {
    Cameras cameras;
    // Gives the primary camera distortion, so its frame needs real undistortion.
    cameras.primary = test::brownConrady(WIDTH, HEIGHT, 40.0, -0.1);
    const KeyFrameImages first(false, 0), second(false, 0);
    // Both wrappers are made from the same Cameras and hence hold the same caches.
    const FrameSetWrapper a = cameras.wrap(first), b = cameras.wrap(second);
    // Undistorted from two threads at once, through two frame sets.
    std::shared_ptr<Frame> fromA, fromB;
    // Writes fromA while this thread writes fromB. The join must come before fromA is read, as it
    // is what orders the two threads.
    std::thread other([&] { fromA = a.getUndistortedFrame(a.primaryFrame); });
    fromB = b.getUndistortedFrame(b.primaryFrame);
    other.join();
    ASSERT_NE(fromA, nullptr);
    ASSERT_NE(fromB, nullptr);
    EXPECT_NE(fromA->cameraPose.camera, cameras.primary);
    // The two threads must end up with one undistorter. Had each built its own, the result cameras
    // would differ and the cache would hold two entries.
    EXPECT_EQ(fromA->cameraPose.camera, fromB->cameraPose.camera);
    EXPECT_EQ(cameras.caches->undistorters.size(), 1u);

    // A camera without distortion: the frame itself.
    const FrameSetWrapper plain = Cameras().wrap(first);
    // The secondary camera has no distortion, so the same pointer comes back.
    EXPECT_EQ(plain.getUndistortedFrame(plain.secondaryFrame), plain.secondaryFrame);
}

TEST(FrameSetWrapper, MissingFramesAndImagesAreRefused) {
    const Cameras cameras;
    const KeyFrameImages withDepth(false, WIDTH), withoutDepth(false, 0);
    const FrameSetWrapper wrapper = cameras.wrap(withDepth), noDepth = cameras.wrap(withoutDepth);
    // A copy of the frame, so that dropping its image leaves the wrapper's own primary frame
    // usable.
    auto released = std::make_shared<Frame>(*wrapper.primaryFrame);
    released->image = nullptr;
    struct Case {
        const char *name;
        std::function<void()> call;
        const char *message;
    };
    // A frame whose image was released is refused with the same message as a null frame. The
    // second case passes a valid target, so it gets as far as the depth frame check.
    const Case cases[] = {
        {"null target", [&] { wrapper.getAlignedDepthFrame(nullptr); },
         "Orvanta error: getAlignedDepthFrame called with null target"},
        {"no depth frame", [&] { noDepth.getAlignedDepthFrame(noDepth.primaryFrame); },
         "Orvanta error: getAlignedDepthFrame called with null depth frame"},
        {"null frame", [&] { wrapper.getUndistortedFrame(nullptr); },
         "Orvanta error: getUndistortedFrame called with null distortedFrame"},
        {"released image", [&] { wrapper.getUndistortedFrame(released); },
         "Orvanta error: getUndistortedFrame called with null distortedFrame"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wrapperErrorOf(c.call), c.message);
    }
}

} // namespace
