/*
 * Feeds hand-built frame sets to the sub-trackers and checks which status, frame index and
 * position the two views of a feature end with. Some tests call detect and track of a sub-tracker
 * directly and supply the previous features themselves; others go through tracker::Tracker, which
 * reports its first tracks from the third frame set on. The sets of pre-tracked features share a
 * static layout, so such a sequence has to begin with index 0. The image sequences keep a counter
 * instead, and each next() draws the scene a little further along.
 */
#include "tracker/tracking/synthetic_sequence.h"

#include "tracker/tracking/optical_flow_tracker.h"
#include "tracker/tracking/pre_tracked_tracker.h"
#include "tracker/tracking/rgbd_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using tracker::Feature;

// A frame set whose one frame carries externally tracked features.
// Later sets share the first one's layout, as the frame sets of a session do.
std::shared_ptr<tracker::FrameSet> preTrackedSet(const std::vector<orvanta::MonocularFeature> &records, int index) {
    static const odometry::Parameters parameters;
    // Survives between calls and between tests. Index 0 replaces it with a new layout, so a test
    // starts afresh; a first call with another index would call build on a null pointer.
    static std::shared_ptr<tracker::FrameSetConfig> layout;
    auto set = std::make_shared<tracker::FrameSet>();
    set->resize(1);
    tracker::Frame &frame = *set->frames[0];
    frame.setPresent(true);
    frame.setWidth(640);
    frame.setHeight(480);
    frame.camera = test::pinhole(640, 480, 400);
    frame.monoFeatures = records;
    if (index == 0) layout = tracker::FrameSetConfig::create();
    layout->build(*set, {0}, {Eigen::Matrix4d::Identity()}, {}, parameters);
    set->config = layout;
    set->sequenceIndex = index;
    set->time = 0.1 * index;
    return set;
}

std::vector<orvanta::MonocularFeature> records(std::initializer_list<int> ids, float shift = 0.0f) {
    std::vector<orvanta::MonocularFeature> result;
    // Places a point by its identifier: id 4 with shift 1 lands at x = 201, y = 100, so a test can
    // work out the expected position from the id alone.
    for (int id : ids) result.push_back({id, {float(50 * id) + shift, 100.0f}});
    return result;
}

TEST(PreTracked, VanishedIdentifierLosesItsTrackAndEmptyListChangesNothing) {
    auto subTracker = tracker::PreTracked::build(*preTrackedSet(records({1}), 0));
    tracker::Tracker::Input input;
    std::vector<Feature> features(3);
    for (int i = 0; i < 3; ++i) {
        // Source ids 10, 11 and 12, with a first view in frame 0 and no second one (frame index
        // -1).
        features[i].sourceId = 10 + i;
        features[i].status = {{1, 0}};
        features[i].frameIndex = {{0, -1}};
        features[i].point[0] = {1.0f, 2.0f};
    }
    features[2].status[0] = Feature::OUTLIER;
    // Serves as the previous features of both track calls below, while features is updated in
    // place.
    const std::vector<Feature> before = features;

    // An empty list says nothing about identifiers 10 to 12, so it must not be read as all of them
    // having vanished.
    input.frameSet = preTrackedSet({}, 1);
    subTracker->track(input, input.frameSet, before, features, nullptr);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(features[i].status, before[i].status);

    // Three outcomes in one list: 10 is present and takes the new position, 11 is missing and
    // becomes LOST, and 12 is present but was already an outlier, so being listed does not revive
    // it.
    input.frameSet = preTrackedSet({{10, {7.0f, 8.0f}}, {12, {9.0f, 9.0f}}}, 2);
    subTracker->track(input, input.frameSet, before, features, nullptr);
    EXPECT_EQ(features[0].status[0], Feature::TRACKED);
    EXPECT_FLOAT_EQ(features[0].point[0].x, 7.0f);
    EXPECT_EQ(features[1].status[0], Feature::LOST);
    EXPECT_EQ(features[2].status[0], Feature::OUTLIER) << "an invalid track stays as it was";

    // Every identifier carried by the last list (valid or not) is known.
    std::vector<Feature> fresh;
    // 13 is the one unknown identifier. It appears twice and gives two new features, so detect
    // compares the list with the last tracked one and does not merge duplicates within it.
    input.frameSet = preTrackedSet({{10, {}}, {11, {}}, {12, {}}, {13, {}}, {13, {}}}, 3);
    subTracker->detect(input, features, fresh, 0, nullptr);
    ASSERT_EQ(fresh.size(), 2u);
    for (const Feature &f : fresh) {
        EXPECT_EQ(f.sourceId, 13);
        // Detection leaves the id at -1; the numbering from 1 seen in the next test comes on top
        // of it.
        EXPECT_EQ(f.id, -1);
        EXPECT_EQ(f.status, (std::array<int, 2>{{1, 0}}));
        EXPECT_EQ(f.frameIndex, (std::array<int, 2>{{0, -1}}));
    }
}

TEST(PreTracked, VisualTrackerDropsVanishedTracksAndKeepsSourceIds) {
    odometry::Parameters parameters;
    auto visual = tracker::Tracker::build(parameters);
    std::vector<Feature> output;
    tracker::Tracker::Input input;
    // Identifier 3 vanishes in the third list and 5 first appears in the fourth. The shift of 1 px
    // per list from there on shows that positions come from the current list and not from an
    // earlier one.
    const std::vector<std::vector<orvanta::MonocularFeature>> sequence = {
        records({1, 2, 3, 4}), records({1, 2, 3, 4}), records({1, 2, 4}, 1.0f), records({1, 2, 4, 5}, 2.0f)};
    std::vector<std::vector<Feature>> outputs;
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        input.frameSet = preTrackedSet(sequence[i], int(i));
        visual->track(input, output);
        outputs.push_back(output);
    }
    // The second set only detects, so reports begin with outputs[2].
    EXPECT_TRUE(outputs[1].empty());
    std::vector<int> sources;
    for (const Feature &f : outputs[2]) {
        sources.push_back(f.sourceId);
        EXPECT_FLOAT_EQ(f.point[0].x, float(50 * f.sourceId) + 1.0f);
        // The track id is the tracker's own number, from 1 to 4 for the four detections, and need
        // not equal the source id.
        EXPECT_GE(f.id, 1);
        EXPECT_LE(f.id, 4);
    }
    std::sort(sources.begin(), sources.end());
    EXPECT_EQ(sources, (std::vector<int>{1, 2, 4}));
    // The vanished identifier's track is gone; 5 only starts a track now.
    EXPECT_EQ(outputs[3].size(), 3u);
}

// A 640 x 480 image with an aligned depth image whose left quarter is a hole.
struct DepthSequence {
    // Change these before the first next(), which hands them to the depth frame and the layout.
    odometry::Parameters parameters;
    std::shared_ptr<const tracker::Camera> camera = test::pinhole(640, 480, 400);
    std::vector<test::Blob> blobs = test::randomBlobs(640, 480, 640 * 480 / 300, 5);
    int count = 0;

    std::shared_ptr<tracker::FrameSet> next() {
        auto set = std::make_shared<tracker::FrameSet>();
        set->resize(2);
        tracker::Frame &image = *set->frames[0];
        tracker::Frame &depth = *set->frames[1];
        // The scene moves 1 px per frame set, while the depth hole stays at the same image
        // columns.
        image.bitmap = test::bitmapOf(test::renderBlobs(640, 480, blobs, 1.0 * count, 0.0));
        auto depthBitmap = test::depthBitmap(640, 480, 4000);
        // Zero depth marks the hole, columns 0 to 159. It is cut before the bitmap is handed to
        // the depth frame below.
        depthBitmap->getMat()(cv::Rect(0, 0, 160, 480)).setTo(0);
        depth.bitmap = depthBitmap;
        depth.setIsDepth(true);
        for (tracker::Frame *frame : {&image, &depth}) {
            frame->setPresent(true);
            frame->camera = camera;
        }
        depth.depthFrame = tracker::DepthFrame::create(parameters);
        depth.depthFrame->reset(640, 480, 0.001, true, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
        depth.depthFrame->setDepthBitmap(depthBitmap, nullptr);
        auto layout = tracker::FrameSetConfig::create();
        // Both frames map to camera 0 and there is a single transform, so the depth image acts as
        // a second view of the same camera and not as a stereo partner.
        layout->build(*set, {0, 0}, {Eigen::Matrix4d::Identity()}, {}, parameters);
        set->config = std::move(layout);
        set->sequenceIndex = count;
        // The counter moves on only here, after the drawing and the sequence index have used it:
        // the third set has index 2 and time 0.2.
        set->time = 0.1 * count++;
        return set;
    }
};

TEST(TrackerRgbd, FeaturesOverADepthHoleHaveALostSecondView) {
    for (bool keepSingleViews : {true, false}) {
        SCOPED_TRACE(keepSingleViews);
        DepthSequence sequence;
        // Must be set before build, because the tracker copies its settings.
        sequence.parameters.tracker.keepSingleViewFeatures = keepSingleViews;
        auto visual = tracker::Tracker::build(sequence.parameters);
        std::vector<Feature> output;
        tracker::Tracker::Input input;
        input.predictor = &test::stayPut();
        for (int i = 0; i < 3; ++i) {
            input.frameSet = sequence.next();
            visual->track(input, output);
        }
        ASSERT_GT(output.size(), 50u);
        int inHole = 0;
        for (const Feature &f : output) {
            EXPECT_EQ(f.frameIndex[1], 1);
            // The hole ends at x = 160. Points from 159 to 161 are left unchecked, since a
            // position between pixels may fall on either side of the edge.
            if (f.point[0].x < 159.0f) {
                ++inHole;
                EXPECT_EQ(f.status[1], Feature::LOST);
            } else if (f.point[0].x > 161.0f) {
                EXPECT_EQ(f.status[1], Feature::TRACKED);
                // Image and depth share camera and pose, so a point has nearly the same
                // coordinates in both views.
                EXPECT_NEAR(f.point[1].x, f.point[0].x, 1.0);
                EXPECT_NEAR(f.point[1].y, f.point[0].y, 1.0);
            }
        }
        if (keepSingleViews)
            EXPECT_GT(inHole, 5);
        else
            EXPECT_EQ(inHole, 0);
    }
}

// Features valid in their first view only, found again in both cameras.
TEST(TrackerLegacy, RefoundSecondViewIsLostUnlessPromoted) {
    // The expected pair holds the final status of both views. Only the case with all three flags
    // set gives {2, 2}; without rematching or independent views the second view stays at 3, and
    // without single-view features both views end at 1.
    struct Case {
        bool keepSingleViews, perView, rematch;
        std::array<int, 2> expected;
    } cases[] = {
        {true, false, false, {{1, 3}}},
        {true, true, true, {{2, 2}}},
        {true, true, false, {{1, 3}}},
        {false, true, true, {{1, 1}}},
    };
    for (const Case &c : cases) {
        test::PlaneSequence sequence;
        sequence.stereo = true;
        sequence.parameters.tracker.keepSingleViewFeatures = c.keepSingleViews;
        sequence.parameters.tracker.independentStereoViews = c.perView;
        sequence.parameters.tracker.allowStereoRematch = c.rematch;
        auto legacy = tracker::TrackerLegacy::build(2, sequence.parameters);
        tracker::Tracker::Input input;
        // Drawn before the current set, so the current one shows the scene 1.5 px further along.
        auto previous = sequence.next();
        input.frameSet = sequence.next();
        std::vector<Feature> detected;
        legacy->detect(tracker::Tracker::Input{previous}, {}, detected, 20, nullptr);
        std::vector<Feature> previousFeatures;
        for (Feature f : detected) {
            // Keeps features that had a real match in the second image. The x limits leave room
            // for the 10 px disparity (400 * 0.1 / 4) and the motion, so the match stays inside
            // both images.
            if (!f.isValidView(1) || f.point[0].x < 40 || f.point[0].x > 600) continue;
            f.id = int(previousFeatures.size()) + 1;
            // Pretends the second view was lost although the image still shows it, which makes
            // track find it again.
            f.status[1] = Feature::LOST;
            previousFeatures.push_back(f);
        }
        ASSERT_GT(previousFeatures.size(), 20u);
        std::vector<Feature> features = previousFeatures;
        legacy->track(input, previous, previousFeatures, features, nullptr);
        int checked = 0;
        for (const Feature &f : features) {
            if (f.status == c.expected) ++checked;
        }
        // A few features may fail to track, so just over nine in ten must match: of 25 features,
        // 25 * 9 / 10 gives 22 and at least 23 are needed.
        EXPECT_GT(checked, int(features.size()) * 9 / 10) << c.keepSingleViews << c.perView << c.rematch;
    }
}

TEST(TrackerLegacy, SingleCameraLeavesTheSecondViewEmpty) {
    test::PlaneSequence sequence;
    auto legacy = tracker::TrackerLegacy::build(1, sequence.parameters);
    auto previous = sequence.next();
    tracker::Tracker::Input input{sequence.next()};
    std::vector<Feature> detected;
    legacy->detect(tracker::Tracker::Input{previous}, {}, detected, 20, nullptr);
    ASSERT_FALSE(detected.empty());
    for (const Feature &f : detected) {
        EXPECT_EQ(f.frameIndex, (std::array<int, 2>{{0, -1}}));
        EXPECT_EQ(f.status[1], Feature::NO_VIEW);
    }
    // The detections go through one track step as well, because tracking must not invent a second
    // view either.
    std::vector<Feature> features = detected;
    legacy->track(input, previous, detected, features, nullptr);
    for (const Feature &f : features) {
        EXPECT_EQ(f.status[1], Feature::NO_VIEW);
        EXPECT_EQ(f.frameIndex[1], -1);
    }
    // A stereo frame set for a one-camera sub-tracker is refused before
    // anything is written.
    test::PlaneSequence stereo;
    // Has to be set before next(), which reads it to decide between one and two images.
    stereo.stereo = true;
    auto stereoPrevious = stereo.next();
    tracker::Tracker::Input stereoInput{stereo.next()};
    std::vector<Feature> untouched = detected;
    EXPECT_THROW(legacy->track(stereoInput, stereoPrevious, detected, untouched, nullptr), std::out_of_range);
    // Samples the first feature's x as a sign that the throw came before any update.
    EXPECT_EQ(untouched.front().point[0].x, detected.front().point[0].x);
}

} // namespace
