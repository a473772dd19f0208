/*
 * Feeds short timed sequences of synthetic frame sets to a duplicate check and observes its return
 * value, the tracks left in the store and the number of stale camera calls. The check remembers
 * images from earlier calls, so the order and times of the calls within a test matter. A test
 * builds its own check, after changing any parameters it needs. Equal texture numbers stand for a
 * repeated image and different ones for a new image.
 */
#include "odometry/update/duplicate_frame_check.h"

#include "odometry/records/pose_trail_tracks.h"
#include "odometry/update/stale_camera_listener.h"
#include "parameters/parameters.h"

#include "tracker/frame/frame_fixtures.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>

namespace {

// The same seed gives the same pixels. Different seeds give independent noise whose mean absolute
// difference is about 256 / 3 = 85 grey levels, far from a repeat.
cv::Mat texture(int seed) {
    cv::Mat image(96, 128, CV_8UC1);
    // The added 1 keeps seed 0 from becoming a zero generator state, which OpenCV replaces by a
    // default.
    cv::RNG random(std::uint64_t(seed) + 1);
    random.fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

// A stereo frame set at time t whose two cameras show the given textures.
std::shared_ptr<tracker::FrameSet> stereoSet(double t, int left, int right) {
    test::SetBuilder b;
    b.add(test::bitmapOf(texture(left)));
    b.add(test::bitmapOf(texture(right)));
    b.layout->multiCameraFrames = {0, 1};
    b.build();
    b.set.time = t;
    return std::make_shared<tracker::FrameSet>(std::move(b.set));
}

struct StaleCameraCount : odometry::StaleCameraListener {
    void staleCamera() override { ++count; }
    int count = 0;
};

// The store starts with one frame holding track 1, seen by camera 1 alone; the -1 marks the unused
// second slot. Whether that track survives shows if the right camera's tracks were dropped.
// Members are initialised in declaration order, so parameters has to stay ahead of store.
class DuplicateFrames : public testing::Test {
protected:
    DuplicateFrames() : store(parameters) {
        store.addFrame(0, 0.0, 0.0);
        PoseTrailTracks::TrackObservation seenByRight;
        seenByRight.cameraIndex = {1, -1};
        store.newestEntry().tracks[1] = seenByRight;
    }
    using PoseTrailTracks = odometry::PoseTrailTracks;
    odometry::Parameters parameters;
    PoseTrailTracks store;
    StaleCameraCount stale;
};

TEST_F(DuplicateFrames, RepeatsAreSkippedUntilTheMaximumGap) {
    auto check = odometry::DuplicateFrameCheck::build(parameters);
    EXPECT_TRUE(check->isNewFrameSet(stereoSet(0.0, 1, 2), store, stale));
    EXPECT_FALSE(check->isNewFrameSet(stereoSet(0.1, 1, 2), store, stale));
    EXPECT_FALSE(check->isNewFrameSet(stereoSet(0.3, 1, 2), store, stale)); // exactly the gap
    // The gap counts from the last set that was let through, at 0.0, not from the last one
    // skipped: 0.31 is past the limit, although only 0.01 after the previous call.
    EXPECT_TRUE(check->isNewFrameSet(stereoSet(0.31, 1, 2), store, stale));
    EXPECT_TRUE(check->isNewFrameSet(stereoSet(0.4, 3, 4), store, stale));
}

TEST_F(DuplicateFrames, FramesOfASlowlyMovingCameraAreNew) {
    // A smooth scene moved by one pixel changes the image by a few grey
    // levels on average: new content, not a repeat.
    cv::Mat smooth;
    cv::GaussianBlur(texture(5), smooth, cv::Size(0, 0), 4.0);
    // Blurring flattens the noise towards mid grey, so the contrast is stretched back to the full
    // range.
    cv::normalize(smooth, smooth, 0, 255, cv::NORM_MINMAX);
    auto setOf = [](double t, const cv::Mat &left, const cv::Mat &right) {
        test::SetBuilder b;
        b.add(test::bitmapOf(left));
        b.add(test::bitmapOf(right));
        b.layout->multiCameraFrames = {0, 1};
        b.build();
        b.set.time = t;
        return std::make_shared<tracker::FrameSet>(std::move(b.set));
    };
    // Dropping the first column moves the content one pixel left; repeating the last column below
    // restores the width so the images can be compared.
    const cv::Mat shifted = smooth(cv::Rect(1, 0, smooth.cols - 1, smooth.rows)).clone();
    cv::Mat moved;
    cv::copyMakeBorder(shifted, moved, 0, 0, 0, 1, cv::BORDER_REPLICATE);
    ASSERT_LT(cv::norm(smooth, moved, cv::NORM_L1) / double(smooth.total()), 10.0) << "a small change";
    auto check = odometry::DuplicateFrameCheck::build(parameters);
    EXPECT_TRUE(check->isNewFrameSet(setOf(0.0, smooth, smooth), store, stale));
    EXPECT_TRUE(check->isNewFrameSet(setOf(0.05, moved, moved), store, stale));
    // The moved image shown again is a repeat, so the check still separates a small change from
    // none.
    EXPECT_FALSE(check->isNewFrameSet(setOf(0.1, moved, moved), store, stale));
}

TEST_F(DuplicateFrames, ACameraThatRepeatsWhileTheOtherChangesLosesItsTracks) {
    // With a zero timeout the first repeat of a single camera already counts as stale.
    parameters.tracker.duplicateCameraTimeout = 0.0;
    auto check = odometry::DuplicateFrameCheck::build(parameters);
    EXPECT_TRUE(check->isNewFrameSet(stereoSet(0.0, 1, 2), store, stale));
    EXPECT_TRUE(store.entry(0).tracks.count(1));
    // The left texture goes from 1 to 3 while the right stays at 2: the set is new as a whole, yet
    // the right camera is stale.
    EXPECT_TRUE(check->isNewFrameSet(stereoSet(0.1, 3, 2), store, stale));
    EXPECT_FALSE(store.entry(0).tracks.count(1)) << "the right camera's track is dropped";
    EXPECT_EQ(stale.count, 1) << "and the tracker control is told";
    EXPECT_TRUE(check->isNewFrameSet(stereoSet(0.2, 4, 2), store, stale));
    EXPECT_EQ(stale.count, 2) << "while the camera stays stale";
    EXPECT_TRUE(check->isNewFrameSet(stereoSet(0.3, 5, 6), store, stale));
    EXPECT_EQ(stale.count, 2) << "not once its image changes again";
}

TEST_F(DuplicateFrames, CamerasThatRepeatTogetherAreNotStale) {
    parameters.tracker.duplicateCameraTimeout = 0.0;
    auto check = odometry::DuplicateFrameCheck::build(parameters);
    EXPECT_TRUE(check->isNewFrameSet(stereoSet(0.0, 1, 2), store, stale));
    // Both cameras repeat, so the whole set is skipped and neither is stale, even with the timeout
    // at zero.
    EXPECT_FALSE(check->isNewFrameSet(stereoSet(0.1, 1, 2), store, stale));
    EXPECT_TRUE(check->isNewFrameSet(stereoSet(0.2, 3, 4), store, stale));
    EXPECT_EQ(stale.count, 0);
    EXPECT_TRUE(store.entry(0).tracks.count(1));
}

TEST_F(DuplicateFrames, AChangeInTheCameraCountIsProcessedAndComparedFromTheNextSet) {
    auto check = odometry::DuplicateFrameCheck::build(parameters);
    EXPECT_TRUE(check->isNewFrameSet(stereoSet(0.0, 1, 2), store, stale));
    // Builds the same three textures at each call, so the differing results below come from what
    // the check has stored.
    auto three = [&](double t) {
        test::SetBuilder c;
        for (int i = 0; i < 3; ++i) c.add(test::bitmapOf(texture(i)));
        c.layout->multiCameraFrames = {0, 1, 2};
        c.build();
        c.set.time = t;
        return std::make_shared<tracker::FrameSet>(std::move(c.set));
    };
    EXPECT_TRUE(check->isNewFrameSet(three(0.1), store, stale));
    EXPECT_TRUE(check->isNewFrameSet(three(0.15), store, stale)); // stored images are empty: new
    // The set at 0.15 was the first whose three images were kept, so this is the first one that
    // can be recognised as a repeat.
    EXPECT_FALSE(check->isNewFrameSet(three(0.2), store, stale));
}

} // namespace
