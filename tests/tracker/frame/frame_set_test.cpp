/*
 * Checks how a frame set answers questions about its frames: which ones feed odometry, which roles
 * are filled, which pairs overlap, and what reset, copy and input calls keep or replace. Role
 * tests write the layout by hand, so each role is set in isolation, while the accessor and overlap
 * tests run a real build. Lists hold raw frame pointers whose slots matter: a null keeps the place
 * of a frame that cannot be used. Query methods answer false for bad positions, whereas the
 * getters tested here throw.
 */
#include "frame_fixtures.h"

#include "orvanta/input_frame.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using tracker::FrameSet;
using tracker::FrameSetConfig;

namespace {

// Turns frame pointers into positions in the set so that lists can be compared as numbers. A null
// entry, or a pointer that is not in the set, gives -1.
std::vector<int> positionsOf(const FrameSet &set, const FrameSet::FrameList &list) {
    std::vector<int> out;
    for (const tracker::Frame *frame : list) {
        int position = -1;
        for (std::size_t i = 0; i < set.frames.size(); ++i)
            if (set.frames[i].get() == frame) position = int(i);
        out.push_back(position);
    }
    return out;
}

struct VioRuleCase {
    std::string name;
    // Writes roles straight into a fresh layout, bypassing build, so that combinations can be
    // tested without finding input that produces them.
    std::function<void(FrameSetConfig &)> layout;
    std::vector<int> expected;
};

// Frames 0 and 1 are images, 2 a depth image, 3 an image that is absent.
TEST(FrameSet, VioFramesFollowTheFirstRoleThatApplies) {
    // Several rows also fill a role of lower rank, which must then be ignored: the descriptor row
    // sets an aligned pair, and the aligned row an unaligned one. Without such extra entries a row
    // shows just that its role works, not that it wins.
    const std::vector<VioRuleCase> cases = {
        {"descriptors use all frames, absent ones as null",
         [](FrameSetConfig &l) {
             l.descriptorKind = tracker::DESCRIPTORS_ORB;
             l.allFrames = {0, 1, 2, 3};
             l.alignedDepthPair = {0, 2};
         },
         {0, 1, 2, -1}},
        {"pre-tracked depth frame wins over a depth pair",
         [](FrameSetConfig &l) {
             l.preTrackedDepthFrame = 2;
             l.preTrackedFrame = 1;
             l.alignedDepthPair = {0, 2};
         },
         {2}},
        {"pre-tracked frame", [](FrameSetConfig &l) { l.preTrackedFrame = 1; }, {1}},
        {"aligned pair before unaligned pair",
         [](FrameSetConfig &l) {
             l.alignedDepthPair = {0, 2};
             l.unalignedDepthPair = {1, 2};
         },
         {0, 2}},
        {"unaligned pair",
         [](FrameSetConfig &l) {
             l.unalignedDepthPair = {1, 2};
         },
         {1, 2}},
        {"multi-camera list nulls depth and absent frames",
         [](FrameSetConfig &l) {
             // The order of the list is kept and unusable entries become null in place, so {0, 2,
             // 3, 1} gives {0, null, null, 1} and not a shorter list.
             l.multiCameraFrames = {0, 2, 3, 1};
             l.imageFrames = {1};
         },
         {0, -1, -1, 1}},
        {"stereo frames when the multi-camera list has nothing trackable",
         [](FrameSetConfig &l) {
             // Frame 3 is absent, so the multi-camera list yields nothing and the image frames are
             // used instead.
             l.multiCameraFrames = {3};
             l.imageFrames = {0, 1};
             l.hasImageFrames = true;
         },
         {0, 1}},
    };
    for (const VioRuleCase &c : cases) {
        SCOPED_TRACE(c.name);
        test::SetBuilder b;
        b.add(test::greyBitmap(8, 6));
        b.add(test::greyBitmap(8, 6));
        b.add(test::depthBitmap(8, 6, 100), true);
        // This frame does have a bitmap; the presence flag alone makes it count as absent.
        b.add(test::greyBitmap(8, 6)).setPresent(false);
        auto layout = FrameSetConfig::create();
        c.layout(*layout);
        // Replaces the builder's own layout, which is why build is not called in this test.
        b.set.config = std::move(layout);
        FrameSet::FrameList vio;
        b.set.getVioFrames(vio);
        EXPECT_EQ(positionsOf(b.set, vio), c.expected);
    }
}

TEST(FrameSet, RoleQueriesAndGettersCheckPositions) {
    test::SetBuilder b;
    b.add(test::greyBitmap(8, 6));
    b.add(nullptr);
    std::shared_ptr<FrameSetConfig> layout = FrameSetConfig::create();
    layout->multiCameraFrames = {1};
    // Position 5 lies outside a set of two frames. The query reports no pair, while the getter for
    // the same pair throws.
    layout->alignedDepthPair = {0, 5};
    layout->imageFrames = {0, 4};
    b.set.config = layout;
    EXPECT_FALSE(b.set.hasMultiCameraFrames()); // the listed frame has no bitmap
    EXPECT_FALSE(b.set.hasAlignedDepthPair());
    EXPECT_FALSE(b.set.hasTrackableInput());
    EXPECT_EQ(errorOf([&] { b.set.getAlignedDepthPair(); }), "invalid vector subscript");
    EXPECT_EQ(errorOf([&] { b.set.getPreTrackedFrame(); }), "invalid vector subscript");
    // Starts with three entries so that a final size of 1 proves the clearing: position 0 is
    // added, then position 4 throws.
    FrameSet::FrameList list{nullptr, nullptr, nullptr};
    EXPECT_EQ(errorOf([&] { b.set.getStereoFrames(list); }), "invalid vector subscript");
    EXPECT_EQ(list.size(), 1u); // cleared first, then filled up to the bad position
    // The list gets valid positions and the flag is set as well before the set reports trackable
    // input.
    layout->imageFrames = {0};
    layout->hasImageFrames = true;
    EXPECT_TRUE(b.set.hasTrackableInput());
}

TEST(FrameSet, VioFrameAccessorsWithoutImages) {
    test::SetBuilder b;
    b.add(test::greyBitmap(8, 6, 7));
    b.add(test::greyBitmap(8, 6, 9));
    b.add(test::greyBitmap(8, 6, 11));
    // Each bitmap has its own grey value, and just frame 0 has a colour bitmap. Frame 1 therefore
    // shows the fallback to the ordinary bitmap.
    b.set.frames[0]->colorBitmap = test::greyBitmap(8, 6, 200);
    b.build();
    FrameSet::FrameList scratch;
    EXPECT_EQ(b.set.vioFrameCount(scratch), 3u);
    EXPECT_EQ(b.set.vioFrameMat(1, scratch)->at<std::uint8_t>(0, 0), 9);
    // The accessors differ at their limits: the matrix getter throws at 2 although the count is 3,
    // while the bitmap getter returns frame 2 and gives null at 3.
    EXPECT_EQ(errorOf([&] { b.set.vioFrameMat(2, scratch); }), "invalid vector subscript");
    EXPECT_EQ(b.set.vioFrameBitmap(2), b.set.frames[2]->bitmap);
    EXPECT_EQ(b.set.vioFrameBitmap(3), nullptr);
    EXPECT_EQ(errorOf([&] { b.set.vioFrameShared(3, scratch); }), "invalid vector subscript");
    EXPECT_EQ(b.set.vioFrameColorBitmap(0, scratch), b.set.frames[0]->colorBitmap);
    EXPECT_EQ(b.set.vioFrameColorBitmap(1, scratch), b.set.frames[1]->bitmap);
    EXPECT_FALSE(b.set.hasDepthData(scratch));
}

TEST(FrameSet, OverlappingPairsSkipNullEntriesAndTakeTheFirstMatch) {
    test::SetBuilder b;
    b.parameters.tracker.cameraOverlapMode = odometry::ParametersTracker::CameraOverlapMode::ALL_PAIRS;
    for (int i = 0; i < 3; ++i) b.add(test::greyBitmap(8, 6));
    b.build();
    const tracker::Frame *f0 = b.set.frames[0].get(), *f2 = b.set.frames[2].get();
    std::vector<tracker::FramePairOverlap> pairs;
    // Indices in the result are slots of this list, not frame positions: f0 is slot 0 and f2 fills
    // slots 2 and 3. Frame 1 is not listed, so its overlaps are dropped. Each f2 slot still gets
    // its own pair with f0, which makes three in total.
    b.set.getOverlappingFramePairs({f0, nullptr, f2, f2}, pairs);
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].frameA, f0);
    EXPECT_EQ(pairs[0].frameB, f2);
    EXPECT_EQ(pairs[0].indexB, 2u); // the second f2 entry is ignored
    EXPECT_EQ(pairs[1].indexA, 2u);
    EXPECT_EQ(pairs[1].indexB, 0u);
    EXPECT_EQ(pairs[2].indexA, 3u);
    EXPECT_EQ(pairs[2].indexB, 0u);
    EXPECT_FLOAT_EQ(pairs[0].right, 8.0f);
}

TEST(FrameSet, ResetFromCopiesFramesImagesAndWorkingTime) {
    test::SetBuilder b;
    b.add(test::greyBitmap(8, 6)).setExposureTime(0.01f);
    b.add(test::greyBitmap(8, 6));
    b.set.time = 5.0;
    // Differs from time on purpose: the copy must take 5.0 for both values, so its input time
    // comes from the working time of the source.
    b.set.inputTime = 7.0;
    b.set.number = 12;
    b.set.extraRecords.push_back({1, 2, {}});
    FrameSet copy;
    // Position 3 does not exist in a set of two frames. The same object is then reused, so the
    // failed call must not spoil the next one.
    EXPECT_EQ(errorOf([&] { copy.resetFrom(b.set, nullptr, 3); }), "invalid vector subscript");
    copy.resetFrom(b.set, nullptr);
    ASSERT_EQ(copy.frames.size(), 2u);
    EXPECT_EQ(copy.time, 5.0);
    EXPECT_EQ(copy.inputTime, 5.0);
    EXPECT_EQ(copy.number, 12);
    // Equal pointers mean that the image is shared with the source set, not duplicated.
    EXPECT_EQ(copy.frames[0]->bitmap, b.set.frames[0]->bitmap);
    EXPECT_EQ(copy.frames[0]->exposureTime(), std::optional<float>(0.01f));
    EXPECT_EQ(copy.extraRecords.size(), 1u);
}

TEST(FrameSet, ResetKeepsExposureAndInputOverwritesIt) {
    FrameSet set;
    set.resize(1);
    tracker::Frame &frame = *set.frames[0];
    frame.setExposureTime(0.02f);
    frame.setGain(2.0f);
    frame.monoFeatures.push_back({3, {1.0f, 2.0f}});
    // A reset drops the features and puts the depth scale at -1 but leaves the exposure alone.
    set.reset(1.0, 4, nullptr);
    EXPECT_EQ(frame.exposureTime(), std::optional<float>(0.02f));
    EXPECT_TRUE(frame.monoFeatures.empty());
    EXPECT_EQ(frame.depthScale(), -1.0);

    // The bitmap will point into this buffer, so it has to outlive the frame's use of it. With a
    // stride of 4 and 2 rows, 8 of the 24 bytes are needed.
    std::vector<std::uint8_t> pixels(4 * 3 * 2, 5);
    orvanta::MonocularFeature feature{9, {1.5f, 2.5f}};
    orvanta::InputFrame input;
    input.data = pixels.data();
    input.width = 3;
    input.height = 2;
    input.stride = 4;
    // An exposure of zero means none was given: it clears the earlier 0.02 instead of being stored
    // as 0.
    input.exposureTime = 0.0f;
    input.gain = 1.5f;
    input.features = &feature;
    input.featureCount = 1;
    input.depthScale = 0.001f;
    orvanta::InputFrameSet inputSet{&input, 1, 3.5, 8};
    set.resetFromInput(inputSet, nullptr);
    EXPECT_FALSE(frame.exposureTime().has_value());
    EXPECT_EQ(frame.gain(), std::optional<float>(1.5f));
    EXPECT_EQ(set.number, 8);
    EXPECT_EQ(set.inputTime, 3.5);
    ASSERT_TRUE(frame.bitmap);
    EXPECT_EQ(frame.bitmap->getConstData(), pixels.data()); // referenced, not copied
    EXPECT_EQ(frame.bitmap->getStride(), 4u);
    EXPECT_EQ(frame.monoFeatures.size(), 1u);
    // The float is widened before the comparison, because double(0.001f) is not the same number as
    // 0.001.
    EXPECT_DOUBLE_EQ(frame.depthScale(), double(0.001f));
}

TEST(FrameSet, FreakInputRecordsAreConvertedAndUnknownExtraDataIsIgnored) {
    tracker::FreakInputFeature record;
    record.descriptor[0] = 0xAB;
    record.x = 10.0f;
    record.y = 20.0f;
    record.response = 0.5f;
    // Set to a value that stands out, to show it is not carried over: the converted feature has -1
    // in extra.
    record.unused = 99.0f;
    record.scale = 3;
    tracker::FreakInputList list{&record, 1};
    orvanta::InputFrame input;
    input.width = input.height = 4;
    input.extraData = &list;
    // Type 7 makes the set read extraData as a FREAK list; the pointer itself carries no type, so
    // a wrong number must not be read that way.
    input.extraDataType = 7;
    FrameSet set;
    set.resetFromInput({&input, 1, 0.0, 0}, nullptr);
    ASSERT_EQ(set.frames[0]->freakFeatures.size(), 1u);
    const odometry::FreakDescriptorFeature &feature = set.frames[0]->freakFeatures[0];
    EXPECT_EQ(feature.descriptor[0], 0xAB);
    EXPECT_EQ(feature.x, 10.0f);
    EXPECT_EQ(feature.response, 0.5f);
    EXPECT_EQ(feature.scale, 3.0f);
    EXPECT_EQ(feature.extra, -1.0f);

    // The same pointer with another type number gives a warning, and the feature converted by the
    // previous call must be gone too.
    input.extraDataType = 5;
    testing::internal::CaptureStderr();
    set.resetFromInput({&input, 1, 0.0, 0}, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta WARN: inputFrame.extraData is not nullptr and inputFrame.extraDataType is unknown type (5)! "
              "Ignoring it\n");
    EXPECT_TRUE(set.frames[0]->freakFeatures.empty());
}

} // namespace
