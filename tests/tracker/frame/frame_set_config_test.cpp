/*
 * Checks what a layout build derives from a frame set: overlap rectangles per camera pair, the
 * record of each frame, the role lists, depth pairing and the errors for bad input. Tests fill a
 * SetBuilder, adjust parameters or frames, build, and read the public fields of the layout.
 * Overlaps are stored per record, so a pair shows up once in each of its two frames with the
 * indices swapped. Further tests cover equality, cloning and building the same layout again.
 */
#include "frame_fixtures.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using tracker::FrameSetConfig;
using Mode = odometry::ParametersTracker::CameraOverlapMode;

namespace {

// Non-fatal expectations let one call report each wrong field. The float comparisons allow a few
// units in the last place, as the edges come from float arithmetic.
void expectRect(const tracker::OverlapRect &r, std::size_t a, std::size_t b, float left, float top, float right,
                float bottom) {
    EXPECT_EQ(r.frameA, a);
    EXPECT_EQ(r.frameB, b);
    EXPECT_FLOAT_EQ(r.left, left);
    EXPECT_FLOAT_EQ(r.top, top);
    EXPECT_FLOAT_EQ(r.right, right);
    EXPECT_FLOAT_EQ(r.bottom, bottom);
}

// Mode and fraction are stored before the caller builds, since build reads them then. The frames
// get no camera here; tests of geometric overlap add one themselves.
test::SetBuilder imageSet(int count, int mode, float fraction, int width = 640, int height = 480) {
    test::SetBuilder b;
    b.parameters.tracker.cameraOverlapMode = mode;
    b.parameters.tracker.cameraOverlapFraction = fraction;
    for (int i = 0; i < count; ++i) b.add(test::greyBitmap(width, height));
    return b;
}

TEST(FrameSetConfig, SideBySidePairsSplitTheFirstFrameByTheFraction) {
    test::SetBuilder b = imageSet(2, Mode::ADJACENT_PAIRS, 0.3f);
    b.build();
    ASSERT_EQ(b.layout->frameRecords[0].overlaps.size(), 1u);
    ASSERT_EQ(b.layout->frameRecords[1].overlaps.size(), 1u);
    // The strip is 0.3 * 640 = 192 pixels wide. Frame 0 gets its left strip, 0 to 192, and frame 1
    // its right strip, from 640 - 192 = 448 to 640.
    expectRect(b.layout->frameRecords[0].overlaps[0], 0, 1, 0, 0, 192, 480);
    expectRect(b.layout->frameRecords[1].overlaps[0], 1, 0, 448, 0, 640, 480);

    // With three frames the last one has no partner, and the build throws instead of skipping it.
    test::SetBuilder odd = imageSet(3, Mode::ADJACENT_PAIRS, 0.3f);
    EXPECT_EQ(errorOf([&] { odd.build(); }), "invalid vector subscript");
}

TEST(FrameSetConfig, OverlapModesByTable) {
    // Each array holds frameA, frameB, left, top, right, bottom. The two indices are kept as
    // floats and cast back when compared.
    struct Case {
        int mode;
        float fraction;
        int frames;
        // Rectangles of records 0 and the last record, in order.
        std::vector<std::array<float, 6>> first, last;
    };
    // HALVES pairs frame i of the first half with the frame half the count further on, so of four
    // frames 0 goes with 2 and 1 with 3. Its strip is a share of the height: 0.25 * 480 = 120, at
    // the top for the first half and from 360 down for the second. A fraction of 7 stops at the
    // full image there, while the AUTO row with 1.5 expects a right edge of 1.5 * 640 = 960,
    // beyond the image.
    const std::vector<Case> cases = {
        {Mode::NONE, 0.5f, 2, {}, {}},
        {Mode::ALL_PAIRS, 0.0f, 2, {}, {}},
        {Mode::AUTO,
         1.0f,
         3,
         {{0, 1, 0, 0, 640, 480}, {0, 2, 0, 0, 640, 480}},
         {{2, 0, 0, 0, 640, 480}, {2, 1, 0, 0, 640, 480}}},
        {Mode::HALVES, 0.25f, 4, {{0, 2, 0, 0, 640, 120}}, {{3, 1, 0, 360, 640, 480}}},
        {Mode::HALVES, 7.0f, 2, {{0, 1, 0, 0, 640, 480}}, {{1, 0, 0, 0, 640, 480}}},
        // AUTO with a positive fraction pairs only frame 0 with frame 1.
        {Mode::AUTO, 1.5f, 3, {{0, 1, 0, 0, 960, 480}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " fraction " << c.fraction);
        test::SetBuilder b = imageSet(c.frames, c.mode, c.fraction);
        // Cameras are set before the build in each row, so an empty list comes from the mode and
        // fraction and not from a frame without a camera.
        for (auto &frame : b.set.frames) frame->camera = test::pinhole(640, 480, 400.0);
        b.build();
        // The fatal size check leaves just this lambda. It guards the indexing of got below, and
        // the other record and the remaining rows are still checked.
        auto check = [](const std::vector<tracker::OverlapRect> &got, const std::vector<std::array<float, 6>> &want) {
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i)
                expectRect(got[i], std::size_t(want[i][0]), std::size_t(want[i][1]), want[i][2], want[i][3], want[i][4],
                           want[i][5]);
        };
        check(b.layout->frameRecords.front().overlaps, c.first);
        check(b.layout->frameRecords.back().overlaps, c.last);
    }
}

TEST(FrameSetConfig, GeometricOverlapOfRotatedCameras) {
    // Camera B is turned 20 degrees to the right of camera A (about the IMU's
    // y axis); with a negative overlap depth only rotations count.
    test::SetBuilder b = imageSet(2, Mode::AUTO, -1.0f);
    b.parameters.tracker.overlapDepth = -1.0f;
    const double angle = 20.0 * M_PI / 180.0, f = 400.0;
    // The 5 m offset would move the edges if positions counted. The expected values use the angle
    // alone, so they fail if the translation leaks in.
    b.transforms[1] = test::imuToCamera(Eigen::Vector3d(5, 0, 0),
                                        Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitY()).toRotationMatrix());
    for (auto &frame : b.set.frames) frame->camera = test::pinhole(640, 480, f);
    b.build();
    // A's left border middle lies at atan(-320 / f) off A's axis, that is
    // 20 degrees further left in B: outside B. A's right border middle lies
    // inside B at f tan(atan(320 / f) - 20 deg) + 320.
    const float expectedRight = float(f * std::tan(std::atan(320.0 / f) - angle) + 320.0);
    // In numbers, atan(320 / 400) is about 38.7 degrees, less 20 leaves 18.7, and 400 * tan(18.7
    // deg) + 320 is about 455. The mirrored edge for frame 1 is about 185.
    ASSERT_EQ(b.layout->frameRecords[0].overlaps.size(), 1u);
    expectRect(b.layout->frameRecords[0].overlaps[0], 0, 1, 0, 0, expectedRight, 480);
    // The other way round B's left border middle falls inside A.
    const float expectedLeft = float(f * std::tan(-std::atan(320.0 / f) + angle) + 320.0);
    ASSERT_EQ(b.layout->frameRecords[1].overlaps.size(), 1u);
    expectRect(b.layout->frameRecords[1].overlaps[0], 1, 0, expectedLeft, 0, 640, 480);
}

TEST(FrameSetConfig, GeometricOverlapPlacesBorderRaysAtTheOverlapDepth) {
    // Identical cameras 0.1 m apart along x, overlap depth 50 m (the default)
    // and a NaN fraction, which also selects the geometric rectangles.
    test::SetBuilder b = imageSet(2, Mode::AUTO, std::numeric_limits<float>::quiet_NaN());
    const double f = 400.0;
    for (auto &frame : b.set.frames) frame->camera = test::pinhole(640, 480, f);
    b.build();
    // A border-middle ray (+-0.8, 0, 1) placed 50 m away along the ray has
    // z = 50 / sqrt(1.64); seen from 0.1 m further right it moves left.
    const double z = 50.0 / std::sqrt(1.64);
    // Here z is about 39.04, so the 0.1 m baseline shifts the ray by 400 * 0.1 / 39.04, about 1.02
    // pixels. The right edge becomes about 638.98 and, for the other camera, the left edge about
    // 1.02.
    ASSERT_EQ(b.layout->frameRecords[0].overlaps.size(), 1u);
    expectRect(b.layout->frameRecords[0].overlaps[0], 0, 1, 0, 0, float(320 + f * (0.8 - 0.1 / z)), 480);
    ASSERT_EQ(b.layout->frameRecords[1].overlaps.size(), 1u);
    expectRect(b.layout->frameRecords[1].overlaps[0], 1, 0, float(320 + f * (-0.8 + 0.1 / z)), 0, 640, 480);
}

TEST(FrameSetConfig, RecordsTakeCamerasTransformsAndSizes) {
    test::SetBuilder b;
    b.parameters.tracker.cameraOverlapMode = Mode::NONE;
    b.shutters = {{0.01, true}};
    // The explicit 320x240 wins over the 640x480 bitmap. For the next frame a width of 0 counts as
    // unset, and the record falls back to the bitmap's 640.
    b.add(test::greyBitmap(640, 480)).setWidth(320);
    b.set.frames[0]->setHeight(240);
    b.add(test::greyBitmap(640, 480)).setWidth(0);
    tracker::Frame &copy = b.add(test::greyBitmap(640, 480));
    // The source index decides the camera of this copy: it ends up with camera 1 although the map
    // below assigns camera 0 to frame 2.
    copy.setSourceIndex(1);
    copy.setUndistorted(true);
    tracker::Frame &own = b.add(test::greyBitmap(64, 48));
    Eigen::Matrix4d tiny = Eigen::Matrix4d::Zero();
    // One entry of 1e-300 is enough for the frame's own transform to replace that of its camera,
    // so a tolerance in the zero test would break this.
    tiny(2, 3) = 1e-300;
    own.setImuToCamera(tiny);
    // Replaced after the frames are added, because add appends to this map.
    b.frameToCamera = {0, 1, 0, 0};
    b.build();
    const auto &records = b.layout->frameRecords;
    EXPECT_EQ(records[0].width, 320);
    EXPECT_EQ(records[0].height, 240);
    EXPECT_EQ(records[1].width, 640);
    EXPECT_EQ(records[1].rollingShutter.shutterRollTimeSeconds, 0.0); // camera 1 has no shutter entry
    EXPECT_EQ(records[0].rollingShutter.shutterRollTimeSeconds, 0.01);
    EXPECT_TRUE(records[2].imuToCamera.isApprox(b.transforms[1])); // the copy inherits camera 1
    EXPECT_EQ(b.set.frames[2]->cameraIndex(), 1);
    EXPECT_EQ(records[3].imuToCamera, tiny);
    EXPECT_EQ(b.set.frames[3]->framePosition(), 3);
    EXPECT_EQ(b.layout->undistortedFrames, std::vector<std::size_t>({2}));
    EXPECT_EQ(b.layout->rawFrames, std::vector<std::size_t>({0, 1, 3}));
    EXPECT_EQ(b.layout->multiCameraFrames, std::vector<std::size_t>({2}));
}

TEST(FrameSetConfig, BuildErrors) {
    test::SetBuilder b = imageSet(4, Mode::NONE, -1.0f);
    // Frame 3 loses its map entry and has no source index to find a camera by.
    b.frameToCamera.resize(3);
    EXPECT_EQ(errorOf([&] { b.build(); }), "Orvanta error: Could not determine camera for frame at index 3.");

    test::SetBuilder noSize;
    noSize.add(nullptr);
    EXPECT_EQ(errorOf([&] { noSize.build(); }), "Orvanta error: Missing bitmaps and frame dimensions in Frame.");

    // Two undistorted copies of the same source frame, together with a depth image, make the build
    // throw.
    test::SetBuilder twoCopies = imageSet(1, Mode::NONE, -1.0f);
    for (int i = 0; i < 2; ++i) {
        tracker::Frame &copy = twoCopies.add(test::greyBitmap(640, 480));
        copy.setUndistorted(true);
        copy.setSourceIndex(0);
    }
    twoCopies.add(test::depthBitmap(640, 480, 1), true);
    EXPECT_EQ(errorOf([&] { twoCopies.build(); }), "Orvanta error: x:620");

    test::SetBuilder changed = imageSet(1, Mode::NONE, -1.0f);
    changed.build();
    // The layout already holds records from the first build, and a changed tag list on the same
    // frame makes the second build throw.
    changed.set.frames[0]->setTags({4});
    EXPECT_EQ(errorOf([&] { changed.build(); }), "Orvanta error: x:670");
}

TEST(FrameSetConfig, DepthPairingByRecordSize) {
    // A 640x480 depth image matches the image record and is aligned; 320x240 differs and is
    // unaligned. The pair that does not apply stays at -1, -1.
    for (int depthWidth : {640, 320}) {
        test::SetBuilder b = imageSet(1, Mode::NONE, -1.0f);
        b.add(test::depthBitmap(depthWidth, depthWidth * 3 / 4, 1000), true);
        b.build();
        FrameSetConfig::DepthPair expected{0, 1}, none{-1, -1};
        EXPECT_EQ(b.layout->alignedDepthPair, depthWidth == 640 ? expected : none);
        EXPECT_EQ(b.layout->unalignedDepthPair, depthWidth == 640 ? none : expected);
    }
}

TEST(FrameSetConfig, PreTrackedRolesAndDescriptorKind) {
    test::SetBuilder b = imageSet(1, Mode::NONE, -1.0f);
    // Features supplied with the frame make it pre-tracked. Being a depth frame as well, it fills
    // both pre-tracked roles, and its matching size no longer leads to an aligned pair.
    b.add(test::depthBitmap(640, 480, 1), true).monoFeatures.push_back({1, {2.0f, 3.0f}});
    b.parameters.tracker.trackAllFrames = true;
    b.parameters.tracker.trackAllFramesAlt = true;
    b.build();
    EXPECT_EQ(b.layout->preTrackedDepthFrame, 1);
    EXPECT_EQ(b.layout->preTrackedFrame, 1);
    EXPECT_EQ(b.layout->alignedDepthPair, (FrameSetConfig::DepthPair{-1, -1})); // pre-tracked input is not paired
    EXPECT_EQ(b.layout->descriptorKind, tracker::DESCRIPTORS_ORB);
    EXPECT_EQ(b.layout->allFrames, std::vector<std::size_t>({0, 1}));
}

TEST(FrameSetConfig, LayoutsDifferingInOneOverlapValueAreNotEqual) {
    test::SetBuilder a = imageSet(2, Mode::ADJACENT_PAIRS, 0.3f), b = imageSet(2, Mode::ADJACENT_PAIRS, 0.3f);
    a.build();
    b.build();
    EXPECT_TRUE(a.layout->equal(*b.layout));
    std::unique_ptr<FrameSetConfig> copy = FrameSetConfig::clone(*a.layout);
    EXPECT_TRUE(copy->equal(*a.layout));
    // Half a pixel in one edge must be enough to break equality, so a comparison limited to list
    // sizes would fail here.
    copy->frameRecords[1].overlaps[0].left += 0.5f;
    EXPECT_FALSE(copy->equal(*a.layout));
    EXPECT_TRUE(a.layout->equal(*b.layout)); // the clone is deep
    // NaN differs from itself, so even comparing a layout with itself gives false. This rules out
    // a shortcut on equal addresses.
    b.layout->frameRecords[0].imuToCamera(0, 0) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(b.layout->equal(*b.layout));
}

TEST(FrameSetConfig, LaterBuildsKeepEarlierRecordsInPlace) {
    test::SetBuilder b = imageSet(1, Mode::NONE, -1.0f);
    b.build();
    // This raw pointer must survive growth from 1 to 40 records, which a plain vector of records
    // would not guarantee.
    const FrameSetConfig::FrameRecord *first = &b.layout->frameRecords[0];
    tracker::FrameSet larger;
    larger.resize(40);
    for (auto &frame : larger.frames) {
        frame->setPresent(true);
        frame->bitmap = test::greyBitmap(16, 16);
    }
    std::vector<std::size_t> map(40);
    std::vector<Eigen::Matrix4d> transforms(40, Eigen::Matrix4d::Identity());
    for (std::size_t i = 0; i < map.size(); ++i) map[i] = i;
    b.layout->build(larger, map, transforms, {}, b.parameters);
    EXPECT_EQ(&b.layout->frameRecords[0], first);
    EXPECT_EQ(b.set.frames[0]->width(), 16); // the earlier set's frame still reads its record
}

} // namespace
