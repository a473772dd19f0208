/*
 * Feeds mono, stereo, RGB-D, feature and frame-set inputs to a session and examines the frame sets
 * it hands on. An input is checked and, if a recorder is present, recorded; the session then
 * builds a set either on the copy road, with bitmaps of its own in the frames, or on the direct
 * road, with tracker images. FrameSession collects the sets, and most tests assert their number
 * before reading one. Other tests look at session state that outlives a single call, such as the
 * frame counter, the layout history, the pooled sets and the cached cameras.
 */
#include "frame_session.h"
#include "support/exception_message.h"
#include "tracker/camera/camera.h"
#include "tracker/frame/image.h"
#include "util/image/bitmap.h"

#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <set>
#include <vector>

namespace {

using frames_test::FrameSession;
using frames_test::HEIGHT;
using frames_test::WIDTH;
using testing::_;
using testing::Field;
using testing::Pointee;

const orvanta::ColorFormat GRAY = orvanta::ColorFormat::GRAY;

// The largest difference over all pixels and channels, so 0 means identical. OpenCV throws if size
// or type differ, so such a mismatch cannot pass as equal.
double maxDifference(const cv::Mat &a, const cv::Mat &b) { return cv::norm(a, b, cv::NORM_INF); }

// Reads the principal point through the projection: the ray along the optical axis has x and y of
// 0, so the focal length drops out and the principal point is what remains.
Eigen::Vector2d principalPoint(const tracker::Camera &camera) {
    Eigen::Vector2d pixel;
    EXPECT_TRUE(camera.rayToPixel(Eigen::Vector3d(0, 0, 1), pixel));
    return pixel;
}

// A frame is counted before it is dropped, and the third one already passes with a setting of 3.
// The times are 1 to 4, so the sets handed on carry 3 and 4, while the counter reaches 4.
TEST(FrameInputs, FirstFramesAreCountedAndSkipped) {
    FrameSession s([](api::InternalAPI::DebugParameters &d) { d.parameters.core.skipFirstFrames = 3; });
    cv::Mat image = frames_test::gradient();
    for (int i = 0; i < 4; ++i) s.session->addMonoFrame(1.0 + i, WIDTH, HEIGHT, image.data, GRAY, i);
    EXPECT_EQ(s.session->inputFrameCounter, 4u);
    ASSERT_EQ(s.sets.size(), 2u) << "the first two are dropped";
    EXPECT_DOUBLE_EQ(s.sets[0]->time, 3.0);
    EXPECT_DOUBLE_EQ(s.sets[1]->time, 4.0);
}

TEST(FrameInputs, RecordingOnlyCountsFramesAndHandsNothingOn) {
    FrameSession s([](api::InternalAPI::DebugParameters &d) {
        frames_test::recording(d);
        d.recordingOnly = true;
    });
    // The expectation has to be in place before the frame is fed, as gmock requires. The frame is
    // still counted although it is only recorded.
    EXPECT_CALL(s.recorder(), recordMonoFrame(1.0, WIDTH, HEIGHT, _, _, GRAY, 30.0));
    cv::Mat image = frames_test::gradient();
    s.session->addMonoFrame(1.0, WIDTH, HEIGHT, image.data, GRAY, 0);
    EXPECT_EQ(s.session->inputFrameCounter, 1u);
}

TEST(FrameInputs, CopyRoadKeepsItsOwnGreyAndColourCopies) {
    // With the mapper enabled the set also carries a colour copy, next to the grey one for
    // tracking.
    FrameSession s([](api::InternalAPI::DebugParameters &d) { d.parameters.slam.mapperEnabled = true; });
    cv::Mat bgr = frames_test::gradient(CV_8UC3);
    s.session->addMonoFrame(2.0, WIDTH, HEIGHT, bgr.data, orvanta::ColorFormat::BGR, 7);
    // Taken before the buffer is wiped, because the expected colours are computed from it
    // afterwards.
    const cv::Mat sent = bgr.clone();
    bgr.setTo(0); // the caller reuses its buffer
    ASSERT_EQ(s.sets.size(), 1u);
    const tracker::FrameSet &set = *s.sets[0];
    EXPECT_EQ(set.number, 7);
    EXPECT_FALSE(set.images[0]) << "no tracker image is made on the copy road";
    ASSERT_EQ(set.frames.size(), 1u);
    const tracker::Frame &frame = *set.frames[0];
    ASSERT_TRUE(frame.bitmap);
    ASSERT_EQ(frame.bitmap->getChannelCount(), 1);
    EXPECT_GT(cv::countNonZero(frame.bitmap->getMat()), 0) << "the copy does not follow the caller's buffer";
    ASSERT_TRUE(frame.colorBitmap);
    cv::Mat rgb;
    cv::cvtColor(sent, rgb, cv::COLOR_BGR2RGB);
    EXPECT_EQ(maxDifference(frame.colorBitmap->getMat(), rgb), 0) << "BGR input kept in RGB order";
    ASSERT_TRUE(frame.camera);
    EXPECT_EQ(frame.width(), WIDTH);
}

// A mono frame fills only the first image slot, and a stereo pair fills both. Frame and image must
// share one camera object, which is why the pointers are compared and not the parameters.
TEST(FrameInputs, DirectRoadMakesTrackerImagesFromTheCallerImage) {
    FrameSession s(frames_test::direct);
    cv::Mat image = frames_test::gradient();
    s.session->addMonoFrame(2.0, WIDTH, HEIGHT, image.data, GRAY, 0);
    cv::Mat left = frames_test::gradient();
    cv::Mat right = frames_test::gradient();
    s.session->addStereoFrame(3.0, WIDTH, HEIGHT, left.data, right.data, GRAY, 1);
    ASSERT_EQ(s.sets.size(), 2u);
    ASSERT_TRUE(s.sets[0]->images[0]);
    // The slot exists for mono input too but stays null, so readers of a set must test it before
    // use.
    EXPECT_FALSE(s.sets[0]->images[1]);
    ASSERT_EQ(s.sets[0]->frames.size(), 1u);
    EXPECT_EQ(s.sets[0]->frames[0]->camera, s.sets[0]->images[0]->getCamera());
    ASSERT_TRUE(s.sets[1]->images[1]);
    ASSERT_EQ(s.sets[1]->frames.size(), 2u);
    EXPECT_EQ(s.sets[1]->images[1]->cameraIndex, 1);
}

TEST(FrameInputs, StereoInputNeedsStereoAndIsNotRecordedWithout) {
    // The strict recorder fails the test on any record call.
    FrameSession s([](api::InternalAPI::DebugParameters &d) {
        frames_test::recording(d);
        d.parameters.tracker.useStereo = false;
    });
    cv::Mat image = frames_test::gradient();
    const std::string expected = "Orvanta error: Must set parameter `useStereo: True` if using stereo input.";
    // The refusal has to come before both recording and counting, so that a recording holds no
    // frame that the session itself rejected.
    EXPECT_EQ(errorOf([&] { s.session->addStereoFrame(1, WIDTH, HEIGHT, image.data, image.data, GRAY, 0); }), expected);
    const orvanta::StereoFeature feature{1, {1, 2}, {3, 4}};
    EXPECT_EQ(errorOf([&] { s.session->addStereoFeatures(1, WIDTH, HEIGHT, &feature, 1, 0); }), expected);
    EXPECT_EQ(s.session->inputFrameCounter, 0u);
}

// The recorder sees the caller's own pointer and format, before any conversion to RGB or grey. A
// recorder given converted pixels would fail the match on the data pointer.
TEST(FrameInputs, RecorderGetsTheCallersColourFormat) {
    FrameSession s(frames_test::recording);
    cv::Mat bgr = frames_test::gradient(CV_8UC3);
    {
        // Ties the two expectations to the order of the calls below; without it gmock would accept
        // them in either order.
        testing::InSequence order;
        EXPECT_CALL(s.recorder(), recordMonoFrame(1.0, WIDTH, HEIGHT, bgr.data, _, orvanta::ColorFormat::BGR, 30.0));
        EXPECT_CALL(s.recorder(),
                    recordStereoFrame(2.0, WIDTH, HEIGHT, bgr.data, bgr.data, _, _, orvanta::ColorFormat::BGR, 30.0));
    }
    s.session->addMonoFrame(1.0, WIDTH, HEIGHT, bgr.data, orvanta::ColorFormat::BGR, 0);
    s.session->addStereoFrame(2.0, WIDTH, HEIGHT, bgr.data, bgr.data, orvanta::ColorFormat::BGR, 1);
}

// RGB is no depth format, so the call fails whatever the depth pointer holds; passing the colour
// pixels again is enough. The number in the message is the value of the format, and no half-built
// set may be handed on.
TEST(FrameInputs, UnsupportedDepthFormatFails) {
    FrameSession s;
    cv::Mat color = frames_test::gradient(CV_8UC3);
    EXPECT_EQ(errorOf([&] {
                  s.session->addRGBDFrame(1, WIDTH, HEIGHT, color.data, color.data, orvanta::ColorFormat::RGB,
                                          orvanta::ColorFormat::RGB, 0.001, 0);
              }),
              "Orvanta error: Unsupported depth format 2");
    EXPECT_TRUE(s.sets.empty());
}

// Both roads give a set of two frames, but the depth is found in different places: in tracker
// images on the direct road, in the depth side of an aligned pair on the copy road.
TEST(FrameInputs, RgbdPairGetsADepthFrameOnBothRoads) {
    for (bool directRoad : {false, true}) {
        FrameSession s(
            [&](api::InternalAPI::DebugParameters &d) { d.parameters.tracker.directFrameInput = directRoad; });
        cv::Mat color = frames_test::gradient(CV_8UC3);
        cv::Mat depth(HEIGHT, WIDTH, CV_16UC1, cv::Scalar(1500));
        s.session->addRGBDFrame(1, WIDTH, HEIGHT, color.data, depth.data, orvanta::ColorFormat::RGB,
                                orvanta::ColorFormat::GRAY16, 0.001, 0);
        ASSERT_EQ(s.sets.size(), 1u) << directRoad;
        const tracker::FrameSet &set = *s.sets[0];
        ASSERT_EQ(set.frames.size(), 2u) << directRoad;
        if (directRoad) {
            EXPECT_TRUE(set.images[0] && set.images[1]);
            continue;
        }
        ASSERT_TRUE(set.hasAlignedDepthPair());
        const tracker::Frame *depthSide = set.getAlignedDepthPair().second;
        ASSERT_TRUE(depthSide && depthSide->depthFrame);
        ASSERT_TRUE(depthSide->depthFrame->hasDepthBitmap());
        // The raw value is kept and the scale is carried beside it, so 1500 with 0.001 means 1.5.
        // Multiplying it in at this stage would apply the scale twice for later readers.
        EXPECT_EQ(depthSide->depthFrame->getDepthBitmap()->getMat().at<std::uint16_t>(10, 10), 1500);
        EXPECT_DOUBLE_EQ(depthSide->depthFrame->getDepthScale(), 0.001);
    }
}

// With stereo off, the depth image gets no tracker image of its own and no view in the
// visualization. The colour image does become a tracker image here, although the test does not ask
// for the direct road.
TEST(FrameInputs, RgbdWithoutStereoUsesTheColourImageOnly) {
    FrameSession s([](api::InternalAPI::DebugParameters &d) { d.parameters.tracker.useStereo = false; });
    s.session->setVisualizationEnabled(true);
    cv::Mat color = frames_test::gradient(CV_8UC3);
    cv::Mat depth(HEIGHT, WIDTH, CV_8UC1, cv::Scalar(3));
    s.session->addRGBDFrame(1, WIDTH, HEIGHT, color.data, depth.data, orvanta::ColorFormat::RGB,
                            orvanta::ColorFormat::GRAY, 0.01, 0);
    ASSERT_EQ(s.sets.size(), 1u);
    EXPECT_TRUE(s.sets[0]->images[0]);
    EXPECT_FALSE(s.sets[0]->images[1]);
    ASSERT_TRUE(s.sets[0]->visualization);
    EXPECT_EQ(s.sets[0]->visualization->viewRects.size(), 1u);
}

TEST(FrameInputs, LayoutHistoryGrowsOnlyWhenTheLayoutChanges) {
    FrameSession s;
    cv::Mat image = frames_test::gradient();
    cv::Mat depth(HEIGHT, WIDTH, CV_16UC1, cv::Scalar(1000));
    // The history is not empty at the start, so the sizes below are relative to these two entries.
    // They run 3, 3, 3 for the mono frames and 4, 4 for the RGB-D frames.
    EXPECT_EQ(s.session->frameSetConfigHistory.size(), 2u);
    s.session->addMonoFrame(1, WIDTH, HEIGHT, image.data, GRAY, 0);
    const std::size_t afterFirst = s.session->frameSetConfigHistory.size();
    EXPECT_EQ(afterFirst, 3u);
    s.session->addMonoFrame(2, WIDTH, HEIGHT, image.data, GRAY, 1);
    s.session->addMonoFrame(3, WIDTH, HEIGHT, image.data, GRAY, 2);
    EXPECT_EQ(s.session->frameSetConfigHistory.size(), afterFirst);
    s.session->addRGBDFrame(4, WIDTH, HEIGHT, image.data, depth.data, GRAY, orvanta::ColorFormat::GRAY16, 0.001, 3);
    EXPECT_EQ(s.session->frameSetConfigHistory.size(), afterFirst + 1) << "a depth frame appeared";
    // Repeating the new layout adds nothing, so the history does not grow with the number of
    // frames.
    s.session->addRGBDFrame(5, WIDTH, HEIGHT, image.data, depth.data, GRAY, orvanta::ColorFormat::GRAY16, 0.001, 4);
    EXPECT_EQ(s.session->frameSetConfigHistory.size(), afterFirst + 1);
    ASSERT_EQ(s.sets.size(), 5u);
    EXPECT_TRUE(s.sets[4]->hasAlignedDepthPair());
}

// A value of -1 means not given, and the two pairs fall back separately. In the first case the
// focal lengths are given and the principal point (300, 250) comes from the calibration; in the
// second the given point (100, 110) is kept although the focal lengths are missing.
TEST(FrameInputs, GivenIntrinsicsFallBackToTheCalibration) {
    struct Case {
        api::CameraParameters given;
        Eigen::Vector2d expected;
    };
    const std::vector<Case> cases{
        {{500, 500, -1, -1}, {300, 250}},
        {{-1, -1, 100, 110}, {100, 110}},
    };
    cv::Mat image = frames_test::gradient();
    for (const Case &c : cases) {
        // A new session per case, so no camera built from the other case's parameters is around.
        FrameSession s;
        s.session->addMonoFrameWithParameters(1, c.given, WIDTH, HEIGHT, image.data, GRAY, 0);
        ASSERT_EQ(s.sets.size(), 1u);
        const tracker::Camera &camera = *s.sets[0]->frames[0]->camera;
        EXPECT_TRUE(principalPoint(camera).isApprox(c.expected)) << principalPoint(camera).transpose();
    }
}

// The focal lengths stay the same and only the principal point moves between the frames. A camera
// kept from the first frame would still give (100, 100) for the second.
TEST(FrameInputs, PerFrameIntrinsicsRebuildTheMonoCamera) {
    FrameSession s;
    cv::Mat image = frames_test::gradient();
    s.session->addMonoFrameWithParameters(1, {400, 400, 100, 100}, WIDTH, HEIGHT, image.data, GRAY, 0);
    s.session->addMonoFrameWithParameters(2, {400, 400, 200, 210}, WIDTH, HEIGHT, image.data, GRAY, 1);
    ASSERT_EQ(s.sets.size(), 2u);
    EXPECT_TRUE(principalPoint(*s.sets[1]->frames[0]->camera).isApprox(Eigen::Vector2d(200, 210)));
}

// The mapper and the visualization are both on, which with images would lead to colour copies and
// a view. Without pixels the tracker images still exist, since they carry the features, but they
// have no bitmap, attachment or view.
TEST(FrameInputs, StereoFeaturesWithoutImagesCarryNoImage) {
    FrameSession s([](api::InternalAPI::DebugParameters &d) { d.parameters.slam.mapperEnabled = true; });
    s.session->setVisualizationEnabled(true);
    const std::vector<orvanta::StereoFeature> features{{1, {10, 20}, {8, 20}}, {2, {100, 120}, {96, 120}}};
    s.session->addStereoFeatures(1, WIDTH, HEIGHT, features.data(), features.size(), 0);
    ASSERT_EQ(s.sets.size(), 1u);
    const tracker::FrameSet &set = *s.sets[0];
    ASSERT_TRUE(set.images[0] && set.images[1]);
    EXPECT_FALSE(set.images[0]->getAttachment());
    EXPECT_FALSE(set.images[0]->hasBitmap());
    EXPECT_FALSE(set.visualization) << "nothing to show";
    // The scratch list still holds the features of the last call. Its second point is the position
    // in the right image, so the second feature has x = 96 there and 100 in the left one.
    ASSERT_EQ(s.session->featureScratch.size(), 2u);
    EXPECT_EQ(s.session->featureScratch[1].id, 2);
    EXPECT_FLOAT_EQ(s.session->featureScratch[1].point[1].x, 96);
}

// Bad arguments must fail before a set is handed on. A null pointer is refused together with its
// count, negative frame numbers are refused, and so is an absurd depth scale.
TEST(FrameInputs, FeatureInputsCheckTheirArguments) {
    FrameSession s;
    EXPECT_EQ(errorOf([&] { s.session->addMonoFeatures(1, WIDTH, HEIGHT, nullptr, 3, 0); }),
              "Orvanta error: addMonoFeatures: `features` is null with a count of 3.");
    EXPECT_EQ(errorOf([&] { s.session->addStereoFeatures(1, WIDTH, HEIGHT, nullptr, 3, 0); }),
              "Orvanta error: addStereoFeatures: `features` is null with a count of 3.");
    const orvanta::MonocularFeature feature{1, {5, 5}};
    EXPECT_EQ(errorOf([&] { s.session->addMonoFeatures(1, WIDTH, HEIGHT, &feature, 1, -1); }),
              "Orvanta error: addMonoFeatures: `frameNumber` must be 0 or more, got -1.");
    // The depth pointer is null as well, but the error names the scale. Only that part of the
    // message is matched, so its remaining wording may change.
    EXPECT_THAT(errorOf([&] {
                    s.session->addFeaturesWithAlignedDepth(1, WIDTH, HEIGHT, &feature, 1, nullptr, GRAY, nullptr,
                                                           nullptr, GRAY, 1e30, 0);
                }),
                testing::HasSubstr("addFrame* depthScale"));
    EXPECT_TRUE(s.sets.empty());
    // The same session accepts a valid call after the refused ones, so the errors left nothing
    // behind that blocks it. The image is marked as pre-tracked because its points came from the
    // caller.
    s.session->addMonoFeatures(1, WIDTH, HEIGHT, &feature, 1, 0);
    ASSERT_EQ(s.sets.size(), 1u);
    EXPECT_TRUE(s.sets[0]->images[0]->isPreTracked());
}

TEST(FrameInputs, InputFrameSetsAreCopiedAndEncodedSetsOnlyRecorded) {
    FrameSession s(frames_test::recording);
    cv::Mat image = frames_test::gradient();
    orvanta::InputFrame frames[2];
    // One encoded frame is enough to make the whole set a recording matter, even with a plain
    // image beside it: the session records it, does not count it and builds no frame set. This
    // frame needs no size for that.
    frames[0].colorFormat = orvanta::ColorFormat::ENCODED_H264;
    frames[1].data = image.data;
    frames[1].width = WIDTH;
    frames[1].height = HEIGHT;
    orvanta::InputFrameSet encoded{frames, 2, 1.0, 0};
    // Starts at the second entry of the array, so this set holds the plain image alone.
    orvanta::InputFrameSet plain{frames + 1, 1, 2.0, 1};
    // The sets are told apart by their time, 1.0 for the encoded one and 2.0 for the plain one.
    EXPECT_CALL(s.recorder(), recordFrameSet(Field(&orvanta::InputFrameSet::time, 1.0), 30.0));
    EXPECT_CALL(s.recorder(), recordFrameSet(Field(&orvanta::InputFrameSet::time, 2.0), 30.0));
    s.session->addFrameSet(&encoded);
    EXPECT_EQ(s.session->inputFrameCounter, 0u);
    s.session->addFrameSet(&plain);
    // Wiped after the call and before the check, so a bitmap that still pointed at the caller's
    // memory would read as zero.
    image.setTo(0);
    ASSERT_EQ(s.sets.size(), 1u);
    EXPECT_GT(cv::countNonZero(s.sets[0]->frames[0]->bitmap->getMat()), 0) << "caller memory is not kept";
    EXPECT_EQ(errorOf([&] { s.session->addFrameSet(nullptr); }), "Orvanta error: addFrameSet: the frame set is null.");
}

// The callback must get one call per set, in input order. It comes in addition to the session's
// normal output, which still receives both sets.
TEST(FrameInputs, FrameSetCallbackAndVisualizationSeeEveryCopiedSet) {
    FrameSession s;
    std::vector<double> times;
    s.session->setFrameSetCallback([&](std::shared_ptr<const tracker::FrameSet> set) { times.push_back(set->time); });
    s.session->setVisualizationEnabled(true);
    cv::Mat left = frames_test::gradient(CV_8UC3);
    cv::Mat right = frames_test::gradient(CV_8UC3);
    s.session->addStereoFrame(1, WIDTH, HEIGHT, left.data, right.data, orvanta::ColorFormat::RGB, 0);
    s.session->addStereoFrame(2, WIDTH, HEIGHT, left.data, right.data, orvanta::ColorFormat::RGB, 1);
    EXPECT_EQ(times, (std::vector<double>{1, 2}));
    ASSERT_EQ(s.sets.size(), 2u);
    ASSERT_TRUE(s.sets[1]->visualization);
    // The two views stand side by side on one canvas, hence twice the width and a single height.
    EXPECT_EQ(s.sets[1]->visualization->image.size(), cv::Size(2 * WIDTH, HEIGHT));
    EXPECT_TRUE(s.sets[1]->frames[0]->colorBitmap) << "the callback turns colour copies on";
}

// Intrinsics belong to one image size, so a frame of half the size is refused instead of being
// tracked with a camera that does not fit. The refusal has to come before anything is handed on.
TEST(FrameInputs, FrameSizeMustMatchTheCalibration) {
    FrameSession s;
    cv::Mat small(HEIGHT / 2, WIDTH / 2, CV_8UC1, cv::Scalar(1));
    EXPECT_THAT(errorOf([&] { s.session->addMonoFrame(1, WIDTH / 2, HEIGHT / 2, small.data, GRAY, 0); }),
                testing::HasSubstr("does not match scaled calibration.json"));
    EXPECT_TRUE(s.sets.empty());
}

} // namespace

namespace {

// Depth frames hold 16-bit values, so 8-bit input is converted by value and not stretched: 200
// stays 200, where scaling to the full range would give 51400.
TEST(FrameInputs, EightBitDepthIsWidenedForTheDepthFrame) {
    FrameSession s;
    cv::Mat color = frames_test::gradient(CV_8UC3);
    cv::Mat depth(HEIGHT, WIDTH, CV_8UC1, cv::Scalar(200));
    s.session->addRGBDFrame(1, WIDTH, HEIGHT, color.data, depth.data, orvanta::ColorFormat::RGB, GRAY, 0.01, 0);
    ASSERT_EQ(s.sets.size(), 1u);
    const tracker::Frame *depthSide = s.sets[0]->getAlignedDepthPair().second;
    ASSERT_TRUE(depthSide && depthSide->depthFrame);
    const cv::Mat &read = depthSide->depthFrame->getDepthBitmap()->getMat();
    EXPECT_EQ(read.type(), CV_16UC1);
    // The last pixel is read on purpose. Treating the 8-bit rows as 16-bit ones would go wrong
    // here even if the first pixels looked right.
    EXPECT_EQ(read.at<std::uint16_t>(HEIGHT - 1, WIDTH - 1), 200);
}

// On this road the colour copy is the attachment of the tracker image, not a bitmap of the frame.
// It must follow the same RGB order as on the copy road, so that readers need not know which road
// a frame took.
TEST(FrameInputs, DirectRoadKeepsColourCopiesInRgbOrder) {
    FrameSession s([](api::InternalAPI::DebugParameters &d) {
        frames_test::direct(d);
        d.parameters.slam.mapperEnabled = true;
    });
    cv::Mat bgr = frames_test::gradient(CV_8UC3);
    s.session->addMonoFrame(1, WIDTH, HEIGHT, bgr.data, orvanta::ColorFormat::BGR, 0);
    ASSERT_EQ(s.sets.size(), 1u);
    std::shared_ptr<util::Bitmap> attachment = s.sets[0]->images[0]->getAttachment();
    ASSERT_TRUE(attachment);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    EXPECT_EQ(maxDifference(attachment->getMat(), rgb), 0);
}

TEST(FrameInputs, ReusedFrameSetsDropTheirOldVisualization) {
    FrameSession s(frames_test::direct);
    cv::Mat image = frames_test::gradient();
    // Every set goes back to the pool at once, so the pool's few sets are
    // handed out again and again.
    std::set<const tracker::FrameSet *> seen;
    // These ten frames leave a visualization on the sets that the pool then takes back; the second
    // loop checks that it does not return with them.
    s.session->setVisualizationEnabled(true);
    for (int i = 0; i < 10; ++i) {
        s.session->addMonoFrame(i, WIDTH, HEIGHT, image.data, GRAY, i);
        ASSERT_TRUE(s.sets.back()->visualization);
        seen.insert(s.sets.back().get());
        // Drops the last reference held here, so the set can return to the pool before the next
        // frame. Set and visualization must therefore be looked at before this line.
        s.sets.clear();
    }
    s.session->setVisualizationEnabled(false);
    for (int i = 10; i < 20; ++i) {
        s.session->addMonoFrame(i, WIDTH, HEIGHT, image.data, GRAY, i);
        // Only the address is compared. It proves that the set had a visualization earlier,
        // without which the next check would say nothing about clearing.
        EXPECT_TRUE(seen.count(s.sets.back().get())) << "a reused set";
        EXPECT_FALSE(s.sets.back()->visualization) << i;
        s.sets.clear();
    }
}

// Features and depth come without any picture, as both image pointers are null. The tracker image
// still has to carry the depth and the caller's points, and the view has to be drawn without
// camera pixels while keeping its width of two images.
TEST(FrameInputs, FeaturesWithDepthGetPreTrackedDepthImagesAndADepthView) {
    FrameSession s;
    s.session->setVisualizationEnabled(true);
    const std::vector<orvanta::MonocularFeature> features{{1, {10, 20}}, {2, {30, 40}}};
    cv::Mat depth(HEIGHT, WIDTH, CV_16UC1, cv::Scalar(1000));
    s.session->addFeaturesWithAlignedDepth(1, WIDTH, HEIGHT, features.data(), features.size(), depth.data,
                                           orvanta::ColorFormat::GRAY16, nullptr, nullptr, GRAY, 0.001, 0);
    ASSERT_EQ(s.sets.size(), 1u);
    const tracker::FrameSet &set = *s.sets[0];
    ASSERT_TRUE(set.images[0]);
    EXPECT_TRUE(set.images[0]->isPreTracked());
    EXPECT_TRUE(set.images[0]->hasDepth());
    ASSERT_TRUE(set.visualization);
    EXPECT_EQ(set.visualization->image.size(), cv::Size(2 * WIDTH, HEIGHT));
    EXPECT_EQ(set.visualization->image.at<cv::Vec3b>(0, 0), cv::Vec3b(64, 64, 64));
}

// The counterpart of the feature input without images: once pixels come along there is something
// to show, with one view rectangle for each eye.
TEST(FrameInputs, StereoFeatureFramesWithImagesShowThePair) {
    FrameSession s;
    s.session->setVisualizationEnabled(true);
    const std::vector<orvanta::StereoFeature> features{{1, {10, 20}, {8, 20}}};
    cv::Mat left = frames_test::gradient();
    cv::Mat right = frames_test::gradient();
    s.session->addStereoFeatureFrames(1, WIDTH, HEIGHT, features.data(), 1, left.data, right.data, GRAY, 0);
    ASSERT_EQ(s.sets.size(), 1u);
    ASSERT_TRUE(s.sets[0]->visualization);
    EXPECT_EQ(s.sets[0]->visualization->viewRects.size(), 2u);
}

// A set that is already built can be fed as input. Its time and number are taken over, but the
// session hands on a set object of its own, so the given one can stay a local variable of the
// caller.
TEST(FrameInputs, TrackerFrameSetsAreHandedOnAsNewSets) {
    FrameSession s;
    tracker::FrameSet given;
    // The frames have to exist before the lines below can fill the first one.
    given.resize(1);
    given.reset(4.5, 9, nullptr);
    given.frames[0]->setPresent(true);
    given.frames[0]->bitmap = util::Bitmap::createWithType(WIDTH, HEIGHT, 1, util::Bitmap::DataType::UINT8);
    s.session->addTrackerFrameSet(given);
    ASSERT_EQ(s.sets.size(), 1u);
    EXPECT_NE(s.sets[0].get(), &given);
    EXPECT_DOUBLE_EQ(s.sets[0]->time, 4.5);
    EXPECT_EQ(s.sets[0]->number, 9);
    // Sharing means that a later write to the given bitmap would also be seen in the set handed
    // on.
    EXPECT_EQ(s.sets[0]->frames[0]->bitmap, given.frames[0]->bitmap) << "grey bitmaps are shared, not copied";
}

} // namespace

namespace {

// Runs the same pair over both roads and reads the camera cache afterwards. Both roads must fill
// the output cameras; only the copy road is then checked for rectified frames and for a camera
// that differs from the calibrated one.
TEST(FrameInputs, OutputCamerasComeFromTheFramesWhenAsked) {
    // A toed-in second camera, so that the copy road rectifies the pair.
    api::CameraCalibration toedIn = frames_test::camera(0.1);
    // Replaces only the rotation block by a turn of 0.05 radians, about 2.9 degrees, around the y
    // axis. The translation set up by camera(0.1) stays, so the pair keeps its baseline.
    toedIn.imuToCamera.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitY()).toRotationMatrix();
    for (bool directRoad : {true, false}) {
        FrameSession s(
            [&](api::InternalAPI::DebugParameters &d) {
                d.parameters.tracker.undistortImages = true;
                d.parameters.tracker.directFrameInput = directRoad;
                d.parameters.tracker.undistortImages = true;
            },
            {frames_test::camera(0), toedIn});
        cv::Mat left = frames_test::gradient();
        cv::Mat right = frames_test::gradient();
        s.session->addStereoFrame(1, WIDTH, HEIGHT, left.data, right.data, GRAY, 0);
        s.session->addStereoFrame(2, WIDTH, HEIGHT, left.data, right.data, GRAY, 1);
        ASSERT_EQ(s.sets.size(), 2u) << directRoad;
        // Taken after both frames, since the output cameras come from frames that have already
        // been processed.
        const api::CameraCache::Tables tables = s.session->cameraCache->snapshot();
        // Size and pointers are asserted before use, because the checks below index the table and
        // follow its entries.
        ASSERT_GE(tables.outputCameras.size(), 2u) << directRoad;
        ASSERT_TRUE(tables.outputCameras[0] && tables.outputCameras[1]) << directRoad;
        if (directRoad) continue;
        EXPECT_GT(s.sets[1]->frames.size(), 2u) << "rectified copies follow the raw frames";
        // Pointers are compared: rectifying has to produce a camera object of its own, since the
        // calibrated one still describes the raw, turned image.
        EXPECT_NE(tables.outputCameras[1]->camera, tables.calibrationCameras[1]->camera)
            << "the rectified camera is the output camera";
    }
}

} // namespace
