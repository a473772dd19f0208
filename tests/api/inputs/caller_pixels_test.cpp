// The caller owns the pixels of a frame input and lends them for the call
// only: whichever road a frame takes, nothing handed to the odometry may point
// into the caller's buffers, so the caller may reuse or free them as soon as
// the call returns, while the odometry works on the frame later.

#include "frame_session.h"
#include "tracker/frame/image.h"
#include "util/image/bitmap.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <functional>
#include <string>
#include <vector>

// Named, so that the unity build's groups of test files do not clash.
namespace caller_pixels_test {

using frames_test::FrameSession;
using frames_test::HEIGHT;
using frames_test::WIDTH;

constexpr orvanta::ColorFormat GRAY = orvanta::ColorFormat::GRAY;
constexpr orvanta::ColorFormat BGR = orvanta::ColorFormat::BGR;
constexpr orvanta::ColorFormat GRAY16 = orvanta::ColorFormat::GRAY16;

// Everything a caller lends for one call, in the layouts that the cases pass on: a grey plane per
// eye, interleaved three-channel colour, 16-bit depth and two tracked points. The right image is
// the gradient at half brightness, so it is a separate buffer with its own content. The depth
// value 1500 at the scale of 0.001 used in the cases stands for 1.5.
struct CallerBuffers {
    cv::Mat grey = frames_test::gradient();
    cv::Mat right = frames_test::gradient() / 2;
    cv::Mat colour = frames_test::gradient(CV_8UC3);
    cv::Mat depth = cv::Mat(HEIGHT, WIDTH, CV_16UC1, cv::Scalar(1500));
    std::vector<orvanta::MonocularFeature> features{{1, {10, 20}}, {2, {30, 40}}};

    // Compares whole address ranges and not just start pointers, so a view that begins in the
    // middle of a caller buffer is found too. Two ranges meet when each starts before the other
    // ends; dataend is one past the last byte, so buffers that merely touch do not count. The
    // features are left out because they hold no pixels.
    bool overlaps(const cv::Mat &pixels) const {
        for (const cv::Mat *buffer : {&grey, &right, &colour, &depth}) {
            if (pixels.datastart < buffer->dataend && buffer->datastart < pixels.dataend) return true;
        }
        return false;
    }
};

// Null and empty bitmaps are skipped, so callers can pass optional members unchecked. The stored
// pointer refers to the bitmap's own matrix and is good only while the frame set keeps that bitmap
// alive.
void add(std::vector<const cv::Mat *> &out, const util::Bitmap *bitmap) {
    if (bitmap && !bitmap->isEmpty()) out.push_back(&bitmap->getMat());
}

// A tracker image can hold pixels in several places, and a pointer left in one of them would be
// enough to break the rule under test. The same buffer may be added twice, which only repeats a
// comparison. A null image is accepted because a frame set can have unfilled image slots.
void addImage(std::vector<const cv::Mat *> &out, tracker::Image *image) {
    if (!image) return;
    if (image->hasBitmap()) add(out, image->getBitmapPointer());
    add(out, image->getAttachment().get());
    add(out, image->getSharedDepthBitmap().get());
    if (auto depthFrame = image->getDepthFrame()) add(out, depthFrame->getDepthBitmap().get());
}

// Every pixel buffer that the odometry can reach from a frame set.
std::vector<const cv::Mat *> pixelsOf(const tracker::FrameSet &set) {
    std::vector<const cv::Mat *> out;
    for (const auto &frame : set.frames) {
        add(out, frame->bitmap.get());
        add(out, frame->colorBitmap.get());
        if (frame->depthFrame) add(out, frame->depthFrame->getDepthBitmap().get());
    }
    // On the copy road these slots can be null, and then the pixels are found through the frames
    // above; on the direct road they hold tracker images.
    for (const auto &image : set.images) addImage(out, image.get());
    // The visualization is optional. Its canvas is a plain matrix and not a bitmap, so it needs
    // its own check for emptiness before it joins the list.
    if (set.visualization) {
        if (!set.visualization->image.empty()) out.push_back(&set.visualization->image);
        addImage(out, set.visualization->primaryImage.get());
        addImage(out, set.visualization->secondaryImage.get());
    }
    return out;
}

TEST(CallerPixels, NoRoadKeepsAPointerIntoTheCallersBuffers) {
    struct Case {
        const char *what;
        // Chooses the road through directFrameInput; the feed itself does not know which road it
        // takes.
        bool direct;
        // Takes the buffers by reference, so the addresses lent to the session are the very ones
        // compared after the call.
        std::function<void(api::InternalAPI &, CallerBuffers &)> feed;
    };
    // The feeds that run on more than one road are named once here, so that their cases differ in
    // nothing but the flag.
    const auto stereo = [](api::InternalAPI &vio, CallerBuffers &b) {
        vio.addStereoFrame(1.0, WIDTH, HEIGHT, b.grey.data, b.right.data, GRAY, 0);
    };
    const auto alignedRgbd = [](api::InternalAPI &vio, CallerBuffers &b) {
        vio.addAlignedRGBDFrame(1.0, WIDTH, HEIGHT, WIDTH, HEIGHT, b.colour.data, b.depth.data, BGR, GRAY16, 0.001, 0);
    };
    const auto unalignedRgbd = [](api::InternalAPI &vio, CallerBuffers &b) {
        vio.addUnalignedRGBDFrame(1.0, WIDTH, HEIGHT, WIDTH, HEIGHT, b.colour.data, b.depth.data, BGR, GRAY16, 0.001,
                                  0);
    };
    const std::vector<Case> cases = {
        {"grey mono frame, copy road", false,
         [](api::InternalAPI &vio, CallerBuffers &b) { vio.addMonoFrame(1.0, WIDTH, HEIGHT, b.grey.data, GRAY, 0); }},
        {"grey mono frame, direct road", true,
         [](api::InternalAPI &vio, CallerBuffers &b) { vio.addMonoFrame(1.0, WIDTH, HEIGHT, b.grey.data, GRAY, 0); }},
        {"colour mono frame, direct road", true,
         [](api::InternalAPI &vio, CallerBuffers &b) { vio.addMonoFrame(1.0, WIDTH, HEIGHT, b.colour.data, BGR, 0); }},
        {"stereo pair, copy road", false, stereo},
        {"stereo pair, direct road", true, stereo},
        {"aligned RGB-D, copy road", false, alignedRgbd},
        {"aligned RGB-D, direct road", true, alignedRgbd},
        {"unaligned RGB-D, direct road", true, unalignedRgbd},
        {"features with aligned depth and two images", true,
         [](api::InternalAPI &vio, CallerBuffers &b) {
             vio.addFeaturesWithAlignedDepth(1.0, WIDTH, HEIGHT, b.features.data(), b.features.size(), b.depth.data,
                                             GRAY16, b.grey.data, b.right.data, GRAY, 0.001, 0);
         }},
        {"features with unaligned depth and an image", true,
         [](api::InternalAPI &vio, CallerBuffers &b) {
             vio.addFeaturesWithUnalignedDepth(1.0, WIDTH, HEIGHT, b.features.data(), b.features.size(), WIDTH, HEIGHT,
                                               b.depth.data, GRAY16, 0.001, b.colour.data, BGR, 0);
         }},
        {"input frame set with a depth frame", false,
         [](api::InternalAPI &vio, CallerBuffers &b) {
             orvanta::InputFrame frames[2];
             frames[0].data = b.colour.data;
             frames[0].width = WIDTH;
             frames[0].height = HEIGHT;
             frames[0].colorFormat = BGR;
             frames[1].data = b.depth.data;
             frames[1].width = WIDTH;
             frames[1].height = HEIGHT;
             frames[1].colorFormat = GRAY16;
             frames[1].isDepth = true;
             frames[1].depthScale = 0.001f;
             // The descriptors are locals of this feed, so they are gone before the frame set is
             // examined, just as a caller's would be.
             const orvanta::InputFrameSet set{frames, 2, 1.0, 0};
             vio.addFrameSet(&set);
         }},
    };
    // Each case gets a session of its own, so sets, cameras and pooled buffers from one road
    // cannot hide what another road does.
    for (const Case &c : cases) {
        // Colour copies kept and visualization on: every copy the session makes.
        FrameSession s([&](api::InternalAPI::DebugParameters &d) {
            d.parameters.tracker.directFrameInput = c.direct;
            d.parameters.slam.mapperEnabled = true;
            d.parameters.slam.useSlam = true;
        });
        s.session->setVisualizationEnabled(true);
        // The buffers must stay alive until the comparison below. If they were freed first, the
        // allocator could give the same addresses to a proper copy and the overlap test would
        // report it wrongly.
        CallerBuffers buffers;
        c.feed(*s.session, buffers);
        // Guards the access to the first set. A failed assertion leaves the whole test, so the
        // cases after it do not run.
        ASSERT_EQ(s.sets.size(), 1u) << c.what;
        const std::vector<const cv::Mat *> pixels = pixelsOf(*s.sets[0]);
        // Without any collected pixels the loop below would pass without having compared anything.
        EXPECT_FALSE(pixels.empty()) << c.what;
        for (std::size_t i = 0; i < pixels.size(); ++i)
            EXPECT_FALSE(buffers.overlaps(*pixels[i])) << c.what << ": pixel buffer " << i;
    }
}

} // namespace caller_pixels_test
