/*
 * Drives DescriptorTracker over hand-made key points and checks which track ids survive, which
 * views and descriptors come out, and how surplus tracks are culled. A Rig holds one frame per
 * camera; a test overwrites the key points of those frames and calls track() again with the next
 * frame number, so the tracker's memory is the only link between steps. Most tests swap the
 * geometric outlier check for MarkingPipeline, which rejects just the views a test names, leaving
 * descriptors and predicted positions to decide. The culling functions are also tested directly on
 * lists of track lengths and ids.
 */
#include "tracker/descriptors/descriptor_track_culling.h"
#include "tracker/descriptors/descriptor_tracker.h"

#include "parameters/parameters.h"
#include "support/exception_message.h"
#include "support/test_frame.h"
#include "tracker/camera/camera.h"
#include "tracker/frame/frame.h"
#include "tracker/ransac/track_ransac.h"
#include "tracker/records/feature_publisher.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace {

using tracker::DescriptorTracker;
using tracker::Feature;

class TestFrame : public test::TestFrame {
public:
    explicit TestFrame(int index) : test::TestFrame(640, 480, index) {}
};

// Pinhole camera that cannot unproject pixels left of `minX`.
class PickyCamera : public tracker::Camera {
public:
    // The wrapped camera has its principal point at the centre of a 640 x 480 image and a focal
    // length of 500 pixels, which the projections and disparities worked out in the tests rely on.
    explicit PickyCamera(float minX) : minX(minX) {
        Parameters p;
        p.focalLengthX = p.focalLengthY = 500.0;
        p.principalPointX = 320.0;
        p.principalPointY = 240.0;
        inner = Camera::create(p, 640, 480);
    }
    // The limit applies to unprojection alone: isValidPixel still accepts such a pixel, so a key
    // point can lie inside the image and yet be unusable. When the limit refuses a pixel, `ray` is
    // left unwritten.
    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        return pixel.x() >= minX && inner->pixelToRay(pixel, ray);
    }
    bool isValidPixel(const Eigen::Vector2d &pixel) const override { return inner->isValidPixel(pixel); }
    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel, Jacobian *jacobian) const override {
        return inner->rayToPixel(ray, pixel, jacobian);
    }
    double focalLength() const override { return inner->focalLength(); }
    void imageSize(int &w, int &h) const override { inner->imageSize(w, h); }
    Parameters parameters() const override { return inner->parameters(); }
    Eigen::Matrix3d rotation() const override { return inner->rotation(); }

private:
    float minX;
    std::unique_ptr<tracker::Camera> inner;
};

using Descriptor = std::array<std::uint8_t, 32>;

// Two independent results differ in about 128 of 256 bits on average, far beyond the distances at
// which the tests expect matches, so unrelated key points do not get confused.
Descriptor randomDescriptor(std::mt19937 &engine) {
    Descriptor d;
    for (auto &b : d) b = std::uint8_t(engine());
    return d;
}

// Works on a copy, and the result is exactly `count` bits from the input. Flips of disjoint ranges
// add up, while a bit flipped twice is restored. firstBit + count must stay within 256.
Descriptor flipped(Descriptor d, int firstBit, int count) {
    for (int i = firstBit; i < firstBit + count; ++i) d[std::size_t(i / 8)] ^= std::uint8_t(1 << (i % 8));
    return d;
}

tracker::OrbDescriptorFeature keyPoint(float x, float y, const Descriptor &d) {
    tracker::OrbDescriptorFeature k;
    k.x = x;
    k.y = y;
    k.descriptor = d;
    return k;
}

// Predicts no motion.
const tracker::OpticalFlowPredictor stayPut = [](const std::vector<Feature::Point> &points, const std::vector<int> &,
                                                 const tracker::Frame *, const tracker::Frame *, int, int,
                                                 std::vector<Feature::Point> &out) { out = points; };

// `pointers` is the non-owning view that track() takes, in camera order, so it is valid only while
// `frames` lives. Tests reuse the same frame objects for successive frame sets and replace just
// the key points.
struct Rig {
    std::vector<std::unique_ptr<TestFrame>> frames;
    std::vector<const tracker::Frame *> pointers;

    // The default minX of 0 still refuses key points with a negative x.
    explicit Rig(int cameras, float minX = 0.0f) {
        for (int c = 0; c < cameras; ++c) {
            frames.push_back(std::make_unique<TestFrame>(c));
            frames.back()->camera = std::make_shared<PickyCamera>(minX);
            pointers.push_back(frames.back().get());
        }
    }
};

// Keeps the order of the output, so comparisons against it check the order of tracks as well as
// their ids.
std::vector<int> ids(const DescriptorTracker::Output &output) {
    std::vector<int> result;
    for (const Feature &f : output.features) result.push_back(f.id);
    return result;
}

// Marks chosen views of the continued tracks as outliers.
struct MarkingPipeline : tracker::RansacPipeline {
    // May be changed between track() calls; the new content applies from the next rejection on.
    std::set<std::pair<int, int>> outliers; // (track id, view)
    Result noResult;
    const Result &result() const override { return noResult; }
    // Changes only the status of the views named in `outliers` and removes nothing itself, so
    // dropping the track from the output is left to the tracker. The two lists must run parallel,
    // as the size check demands.
    void rejectOutliers(const std::vector<Feature> &previous, std::vector<Feature> &current,
                        const std::vector<std::uint64_t> &, const std::vector<tracker::RansacFrame> &,
                        const std::vector<tracker::RansacFrame> &, const std::vector<tracker::RansacCameraPair> &,
                        const tracker::RansacCameraPoses *) override {
        EXPECT_EQ(previous.size(), current.size());
        for (Feature &f : current)
            for (int v = 0; v < 2; ++v)
                if (outliers.count({f.id, v})) f.status[std::size_t(v)] = Feature::OUTLIER;
    }
};

// Matching alone, without geometric outlier rejection (which needs more
// tracks than these small cases have).
std::unique_ptr<DescriptorTracker> matchingOnly(int kind, bool forOdometry,
                                                const std::vector<tracker::OverlapRect> &pairs,
                                                const odometry::Parameters &parameters) {
    // The factory makes a pipeline with an empty `outliers` set, so it rejects nothing.
    return DescriptorTracker::build(kind, forOdometry, pairs, parameters,
                                    [](const odometry::Parameters &) { return std::make_unique<MarkingPipeline>(); });
}

TEST(DescriptorTracker, OnlyOrbAndFreakKinds) {
    const odometry::Parameters parameters;
    for (int kind : {0, 3, -1})
        EXPECT_EQ(errorOf([&] { DescriptorTracker::build(kind, true, {}, parameters); }),
                  "Orvanta error: Unknown FrameDescriptorKind.");
    EXPECT_NE(DescriptorTracker::build(1, true, {}, parameters), nullptr);
    EXPECT_NE(DescriptorTracker::build(2, false, {}, parameters), nullptr);
}

TEST(DescriptorTracker, FirstFrameSetStartsTracksInCameraAndKeyPointOrder) {
    odometry::Parameters parameters;
    parameters.tracker.cameraOverlapMode = 1; // no separate cap on single-view tracks
    // With minX at 20, the key point at x = 10 is inside the image but has no ray, which separates
    // this case from the one at x = 640, just past the last column.
    Rig rig(2, 20.0f);
    std::mt19937 engine(1);
    rig.frames[0]->orbFeatures = {keyPoint(100, 100, randomDescriptor(engine)),
                                  keyPoint(10, 100, randomDescriptor(engine)), // cannot be unprojected
                                  keyPoint(300, 200, randomDescriptor(engine)),
                                  keyPoint(640, 100, randomDescriptor(engine))}; // outside the image
    rig.frames[1]->orbFeatures = {keyPoint(50, 60, randomDescriptor(engine))};
    auto tracker = matchingOnly(1, true, {}, parameters);
    DescriptorTracker::Output output;
    tracker->track(rig.pointers, stayPut, 0, output, nullptr);

    // Ids start at 1 and run through the usable key points of camera 0 before those of camera 1.
    // Here they stand for key points 0 and 2 of camera 0 and key point 0 of camera 1.
    ASSERT_EQ(ids(output), (std::vector<int>{1, 2, 3}));
    const Feature &third = output.features[2];
    // Slot 0 of a track holds its first view, which need not come from camera 0; frameIndex tells
    // which camera it was.
    EXPECT_EQ(third.frameIndex[0], 1);
    EXPECT_EQ(third.keyPointIndex[0], 0);
    EXPECT_EQ(third.status[0], 1);
    EXPECT_EQ(third.status[1], 0);
    EXPECT_EQ(third.trackLength, 1u);
    EXPECT_FLOAT_EQ(output.features[1].point[0].x, 300.0f);
    // The index in the frame's own key-point list, which SLAM reads, not in
    // the tracker's list of trackable key points (which skipped one).
    EXPECT_EQ(output.features[1].keyPointIndex[0], 2);

    // One descriptor per usable view, with its key-point record.
    ASSERT_EQ(output.descriptorSlots.size(), 3u);
    // Slots index into output.descriptors, and -1 marks a view that does not exist.
    EXPECT_EQ(output.descriptorSlots[0][0], 0);
    EXPECT_EQ(output.descriptorSlots[0][1], -1);
    EXPECT_EQ(output.descriptors.descriptorSize, 32u);
    EXPECT_EQ(output.descriptors.keyPoints[0].values, (std::array<float, 5>{{0, 0, 0, 1, -1}}));
    EXPECT_EQ(0, std::memcmp(output.descriptors.descriptor(2), rig.frames[1]->orbFeatures[0].descriptor.data(), 32));
}

TEST(DescriptorTracker, DescriptorDistanceLimitIs51Of256Bits) {
    odometry::Parameters parameters;
    parameters.tracker.cameraOverlapMode = 1;
    Rig rig(1);
    std::mt19937 engine(2);
    const Descriptor a = randomDescriptor(engine), b = randomDescriptor(engine);
    auto tracker = matchingOnly(1, true, {}, parameters);
    DescriptorTracker::Output output;
    rig.frames[0]->orbFeatures = {keyPoint(100, 100, a), keyPoint(400, 300, b)};
    tracker->track(rig.pointers, stayPut, 0, output, nullptr);
    // The key points stay in place, so the number of flipped bits is the only thing that separates
    // the two: 51 is accepted and 52 is not.
    rig.frames[0]->orbFeatures = {keyPoint(100, 100, flipped(a, 0, 51)), keyPoint(400, 300, flipped(b, 0, 52))};
    tracker->track(rig.pointers, stayPut, 1, output, nullptr);
    // Track 2 ended because its key point was too different, and that key point then began track 3
    // with length 1. Ids of ended tracks are not handed out again.
    ASSERT_EQ(ids(output), (std::vector<int>{1, 3}));
    EXPECT_EQ(output.features[0].trackLength, 2u);
    EXPECT_EQ(output.features[1].trackLength, 1u);
}

TEST(DescriptorTracker, FreakLimitLiesBetween102And103Of512Bits) {
    odometry::Parameters parameters;
    parameters.tracker.cameraOverlapMode = 1;
    Rig rig(1);
    std::mt19937 engine(12);
    // Builds a key point whose descriptor is exactly flippedBits away from `base`, always counting
    // from bit 0.
    auto freak = [&](float x, float y, int flippedBits, const std::array<std::uint8_t, 64> &base) {
        odometry::FreakDescriptorFeature k;
        k.x = x;
        k.y = y;
        k.descriptor = base;
        for (int i = 0; i < flippedBits; ++i) k.descriptor[std::size_t(i / 8)] ^= std::uint8_t(1 << (i % 8));
        k.scale = 2.0f;
        return k;
    };
    std::array<std::uint8_t, 64> a, b;
    for (auto &v : a) v = std::uint8_t(engine());
    for (auto &v : b) v = std::uint8_t(engine());
    // No scale term (equal scales) and no pixel term (no motion): only the descriptor decides.
    auto tracker = matchingOnly(2, true, {}, parameters);
    DescriptorTracker::Output output;
    rig.frames[0]->freakFeatures = {freak(100, 100, 0, a), freak(400, 300, 0, b)};
    tracker->track(rig.pointers, stayPut, 0, output, nullptr);
    EXPECT_EQ(output.descriptors.descriptorSize, 64u);
    // The fourth value of the record carries the key point's scale, 2 here; the ORB key points
    // above, which set no scale, give 1.
    EXPECT_FLOAT_EQ(output.descriptors.keyPoints[0].values[3], 2.0f);
    // A share of 0.2 of 512 bits is 102.4, so 102 flipped bits pass and 103 do not.
    rig.frames[0]->freakFeatures = {freak(100, 100, 102, a), freak(400, 300, 103, b)};
    tracker->track(rig.pointers, stayPut, 1, output, nullptr);
    EXPECT_EQ(ids(output), (std::vector<int>{1, 3}));
}

TEST(DescriptorTracker, TwoSourcesWantingOneTargetShareByCost) {
    odometry::Parameters parameters;
    parameters.tracker.cameraOverlapMode = 1;
    Rig rig(1);
    std::mt19937 engine(3);
    const Descriptor d = randomDescriptor(engine);
    auto tracker = matchingOnly(1, true, {}, parameters);
    DescriptorTracker::Output output;
    // The second source is 10 bits from the first, and both are close enough in pixels to compete
    // for the same target.
    rig.frames[0]->orbFeatures = {keyPoint(100, 100, d), keyPoint(104, 100, flipped(d, 0, 10))};
    tracker->track(rig.pointers, stayPut, 0, output, nullptr);
    // Both sources are nearest to the first target; the exact copy takes it.
    rig.frames[0]->orbFeatures = {keyPoint(102, 100, d), keyPoint(108, 100, flipped(d, 100, 20))};
    tracker->track(rig.pointers, stayPut, 1, output, nullptr);
    ASSERT_EQ(ids(output), (std::vector<int>{1, 2}));
    EXPECT_FLOAT_EQ(output.features[0].point[0].x, 102.0f);
    EXPECT_FLOAT_EQ(output.features[1].point[0].x, 108.0f);
    EXPECT_EQ(output.features[1].keyPointIndex[0], 1);
}

// Points scattered in front of a camera that slides sideways; each frame
// sees the projections with their descriptors, a few bits flipped.
TEST(DescriptorTracker, KeepsIdsOfPointsSeenAgainAlongASequence) {
    odometry::Parameters parameters;
    parameters.tracker.cameraOverlapMode = 1;
    Rig rig(1);
    std::mt19937 engine(4);
    struct ScenePoint {
        Eigen::Vector3d position;
        Descriptor descriptor;
    };
    std::vector<ScenePoint> scene;
    std::uniform_real_distribution<double> lateral(-3.0, 3.0), depth(3.0, 8.0);
    for (int i = 0; i < 250; ++i)
        scene.push_back({{lateral(engine), lateral(engine) * 0.75, depth(engine)}, randomDescriptor(engine)});

    // Built without a pipeline factory, so this sequence runs with the tracker's default outlier
    // rejection, which the 250 scene points give enough tracks to work on.
    auto tracker = DescriptorTracker::build(1, true, {}, parameters);
    DescriptorTracker::Output output;
    std::map<int, std::size_t> pointOfTrack;
    std::size_t continued = 0, observed = 0;
    for (int frame = 0; frame < 12; ++frame) {
        // A step of 0.01 moves a point at depth 3 by 500 * 0.01 / 3, about 1.7 pixels, and one at
        // depth 8 by about 0.6. The predictor reports no motion, so matching has to absorb this
        // shift.
        const double cameraX = 0.01 * frame;
        // Runs parallel to orbFeatures. Points outside the image are skipped in both, which is
        // what lets keyPointIndex lead back to the scene point.
        std::vector<std::size_t> pointOfKeyPoint;
        rig.frames[0]->orbFeatures.clear();
        for (std::size_t i = 0; i < scene.size(); ++i) {
            const Eigen::Vector3d p = scene[i].position - Eigen::Vector3d(cameraX, 0, 0);
            const float x = float(320.0 + 500.0 * p.x() / p.z()), y = float(240.0 + 500.0 * p.y() / p.z());
            if (x < 0 || y < 0 || x >= 640 || y >= 480) continue;
            // Each view flips 5 bits of the scene descriptor, so two views of one point differ by
            // at most 10 bits. The first bit is at most 199, which keeps the range within the 256
            // bits.
            rig.frames[0]->orbFeatures.push_back(keyPoint(x, y, flipped(scene[i].descriptor, int(engine() % 200), 5)));
            pointOfKeyPoint.push_back(i);
        }
        tracker->track(rig.pointers, stayPut, frame, output, nullptr);
        for (const Feature &f : output.features) {
            const std::size_t point = pointOfKeyPoint.at(std::size_t(f.keyPointIndex[0]));
            // emplace keeps an existing entry, so known.first holds the point this id was first
            // seen on, and known.second is true only at that first sighting.
            const auto known = pointOfTrack.emplace(f.id, point);
            EXPECT_EQ(known.first->second, point) << "track " << f.id << " jumped to another point";
            ++observed;
            if (!known.second) ++continued;
            EXPECT_LE(f.trackLength, std::uint64_t(frame + 1));
        }
    }
    // Guards against passing with hardly any tracks: 1500 over 12 frames is 125 tracks per frame.
    EXPECT_GT(observed, 1500u);
    // First sightings do not count as continued, so even a point followed through all 12 frames
    // scores 11 of 12, about 0.92. The bound of 0.85 leaves little room for broken tracks.
    EXPECT_GT(double(continued) / double(observed), 0.85);
}

TEST(DescriptorTracker, ATrackMissedOnceEndsAndIsForgottenAfterTheTrail) {
    odometry::Parameters parameters;
    parameters.tracker.cameraOverlapMode = 1;
    parameters.core.cameraTrailLength = 2;
    Rig rig(1);
    std::mt19937 engine(5);
    const Descriptor a = randomDescriptor(engine), b = randomDescriptor(engine);
    auto tracker = matchingOnly(1, true, {}, parameters);
    DescriptorTracker::Output output;
    // The point with descriptor `a` is absent from the second frame only, while `b` is there
    // throughout as the control.
    const std::vector<std::vector<tracker::OrbDescriptorFeature>> sequence = {
        {keyPoint(100, 100, a), keyPoint(300, 300, b)},
        {keyPoint(300, 300, b)},
        {keyPoint(100, 100, a), keyPoint(300, 300, b)},
    };
    std::vector<std::vector<int>> seen;
    for (int frame = 0; frame < 3; ++frame) {
        rig.frames[0]->orbFeatures = sequence[std::size_t(frame)];
        tracker->track(rig.pointers, stayPut, frame, output, nullptr);
        seen.push_back(ids(output));
    }
    // When `a` returns in the third frame it gets the new id 3 rather than its old id 1: a single
    // missed frame is enough to end a track.
    EXPECT_EQ(seen, (std::vector<std::vector<int>>{{1, 2}, {2}, {2, 3}}));
}

TEST(DescriptorTracker, OutliersLoseTheirKeyPoints) {
    odometry::Parameters parameters;
    parameters.tracker.cameraOverlapMode = 1;
    Rig rig(1);
    std::mt19937 engine(6);
    const Descriptor a = randomDescriptor(engine), b = randomDescriptor(engine);
    auto pipeline = std::make_unique<MarkingPipeline>();
    pipeline->outliers = {{1, 0}};
    // Taken before the pipeline is moved into the tracker, so that the test can still change the
    // marks. The factory gives the pipeline away, so it can serve only one call.
    MarkingPipeline *marks = pipeline.get();
    auto tracker = DescriptorTracker::build(1, true, {}, parameters,
                                            [&](const odometry::Parameters &) { return std::move(pipeline); });
    DescriptorTracker::Output output;
    rig.frames[0]->orbFeatures = {keyPoint(100, 100, a), keyPoint(300, 300, b)};
    tracker->track(rig.pointers, stayPut, 0, output, nullptr);
    // The same key points come again, so both tracks continue and are put before the pipeline,
    // which marks track 1. Its id is then missing from the output although its key point matched.
    tracker->track(rig.pointers, stayPut, 1, output, nullptr);
    EXPECT_EQ(ids(output), (std::vector<int>{2}));
    marks->outliers.clear();
    // The outlier's key point was dropped, so its point starts over.
    tracker->track(rig.pointers, stayPut, 2, output, nullptr);
    EXPECT_EQ(ids(output), (std::vector<int>{2, 3}));
}

struct FeatureListRecorder : tracker::FeaturePublisher {
    std::vector<std::vector<Feature>> lists;
    // Copies the list, so each frame set can still be inspected after the tracker has gone on to
    // the next.
    void onFeatures(const std::vector<Feature> &features) override { lists.push_back(features); }
};

// A connected visualiser gets, per frame set, every track of that set in id
// order, the outliers among them, and only while publishing is switched on.
TEST(DescriptorTracker, PublishesEveryTrackOfTheFrameSetWhenSwitchedOn) {
    for (bool switchedOn : {false, true}) {
        SCOPED_TRACE(switchedOn);
        odometry::Parameters parameters;
        parameters.tracker.cameraOverlapMode = 1;
        parameters.tracker.debugPublishTracks = switchedOn;
        Rig rig(1);
        std::mt19937 engine(6);
        const Descriptor a = randomDescriptor(engine), b = randomDescriptor(engine);
        auto pipeline = std::make_unique<MarkingPipeline>();
        pipeline->outliers = {{1, 0}};
        auto tracker = DescriptorTracker::build(1, true, {}, parameters,
                                                [&](const odometry::Parameters &) { return std::move(pipeline); });
        FeatureListRecorder recorder;
        // The recorder is connected in both rounds, so the parameter alone decides whether
        // anything is published.
        tracker->connectDebugAPI(recorder);
        DescriptorTracker::Output output;
        rig.frames[0]->orbFeatures = {keyPoint(100, 100, a), keyPoint(300, 300, b)};
        tracker->track(rig.pointers, stayPut, 0, output, nullptr);
        tracker->track(rig.pointers, stayPut, 1, output, nullptr);
        rig.frames[0]->orbFeatures = {keyPoint(300, 300, b)};
        tracker->track(rig.pointers, stayPut, 2, output, nullptr);
        // With publishing off, onFeatures must not be called at all, not even with an empty list.
        if (!switchedOn) {
            EXPECT_TRUE(recorder.lists.empty());
            continue;
        }
        std::vector<std::vector<int>> published;
        for (const auto &list : recorder.lists) {
            published.emplace_back();
            for (const Feature &f : list) published.back().push_back(f.id);
        }
        // Track 1 is an outlier in the second set (left out of the output, not
        // of the view) and not seen in the third.
        EXPECT_EQ(published, (std::vector<std::vector<int>>{{1, 2}, {1, 2}, {2}}));
        ASSERT_EQ(recorder.lists.size(), 3u);
        EXPECT_EQ(recorder.lists[1][0].status[0], Feature::OUTLIER);
    }
}

TEST(DescriptorTracker, StereoMatchesGiveSecondViewsAndTracksStartInTrackedCamerasOnly) {
    odometry::Parameters parameters;
    parameters.tracker.cameraOverlapMode = 1;
    // Limits tracking to the first camera: camera 1 can supply second views but starts no tracks
    // of its own.
    parameters.tracker.descriptorTrackerFrames = 1;
    Rig rig(2);
    // Camera 1 sits 0.1 m right of camera 0.
    rig.frames[1]->imuToCameraMatrix(0, 3) = -0.1;
    std::mt19937 engine(7);
    std::vector<Descriptor> descriptors;
    for (int i = 0; i < 4; ++i) descriptors.push_back(randomDescriptor(engine));
    // Depth 4 m: disparity 500 * 0.1 / 4 = 12.5 pixels.
    rig.frames[0]->orbFeatures = {keyPoint(100, 100, descriptors[0]), keyPoint(300, 200, descriptors[1])};
    rig.frames[1]->orbFeatures = {keyPoint(87.5f, 100, descriptors[0]), keyPoint(287.5f, 200, descriptors[1]),
                                  keyPoint(500, 400, descriptors[2])};
    // Returns positions unchanged within one camera and shifts them by the 12.5 pixel disparity
    // between cameras, so the predicted second view falls exactly on the matching key point.
    const tracker::OpticalFlowPredictor shiftForStereo =
        [](const std::vector<Feature::Point> &points, const std::vector<int> &, const tracker::Frame *a,
           const tracker::Frame *b, int, int, std::vector<Feature::Point> &out) {
            out = points;
            if (a->cameraIndex() != b->cameraIndex())
                for (auto &p : out) p.x -= 12.5f;
        };
    tracker::OverlapRect pair;
    pair.frameA = 1;
    pair.frameB = 0;
    auto tracker = matchingOnly(1, true, {pair}, parameters);
    DescriptorTracker::Output output;
    tracker->track(rig.pointers, shiftForStereo, 0, output, nullptr);
    // The third key point of camera 1 has no partner in camera 0 and starts no track, so there is
    // no id 3.
    ASSERT_EQ(ids(output), (std::vector<int>{1, 2}));
    for (const Feature &f : output.features) {
        EXPECT_EQ(f.frameIndex[1], 1);
        EXPECT_EQ(f.status[1], 1);
        EXPECT_FLOAT_EQ(f.point[1].x, f.point[0].x - 12.5f);
    }
    EXPECT_EQ(output.features[1].keyPointIndex[1], 1);
    // The second view has a descriptor of its own, found through its own slot.
    EXPECT_EQ(output.descriptorSlots[0][1], 1);

    // A second view off the epipolar line is refused.
    rig.frames[1]->orbFeatures[0].y = 110;
    tracker->track(rig.pointers, shiftForStereo, 1, output, nullptr);
    ASSERT_EQ(output.features.size(), 2u);
    EXPECT_EQ(output.features[0].status[1], 0);
    EXPECT_EQ(output.features[1].status[1], 1);
}

TEST(DescriptorTracker, CullingKeepsTheWantedCount) {
    odometry::Parameters parameters;
    parameters.tracker.cameraOverlapMode = 1;
    parameters.tracker.descriptorTrackerFeatures = 20;
    Rig rig(1);
    std::mt19937 engine(8);
    // A grid of 10 columns and 6 rows, 60 and 70 pixels apart, reaching (560, 370), so that all 60
    // key points lie inside the image.
    for (int i = 0; i < 60; ++i)
        rig.frames[0]->orbFeatures.push_back(
            keyPoint(float(20 + (i % 10) * 60), float(20 + (i / 10) * 70), randomDescriptor(engine)));
    auto tracker = matchingOnly(1, true, {}, parameters);
    DescriptorTracker::Output output;
    // Surplus key points are offered again in each frame set, so the count has to be brought back
    // from 60 to 20 each time.
    for (int frame = 0; frame < 3; ++frame) {
        tracker->track(rig.pointers, stayPut, frame, output, nullptr);
        EXPECT_EQ(output.features.size(), 20u) << frame;
    }

    // SLAM's tracker culls the shortest tracks, so the first ones live on.
    parameters.tracker.slamDescriptorTrackerFeatures = 20;
    // Passing false for forOdometry selects the SLAM limit, a separate parameter from the one used
    // above.
    auto slamTracker = matchingOnly(1, false, {}, parameters);
    for (int frame = 0; frame < 3; ++frame) slamTracker->track(rig.pointers, stayPut, frame, output, nullptr);
    ASSERT_EQ(output.features.size(), 20u);
    // From the second set on, 20 tracks continue and the 40 other key points start at length 1.
    // Removing the 40 shortest leaves the original 20, which reach length 3 after three sets.
    for (const Feature &f : output.features) EXPECT_EQ(f.trackLength, 3u);

    // A limit of -1 switches culling off, so all 60 key points become tracks.
    parameters.tracker.descriptorTrackerFeatures = -1;
    auto unlimited = matchingOnly(1, true, {}, parameters);
    unlimited->track(rig.pointers, stayPut, 0, output, nullptr);
    EXPECT_EQ(output.features.size(), 60u);
}

// The expected numbers follow from a cap of wanted * fraction on single-view tracks. In the first
// row the cap is 100, so mono is 150 - 100 = 50 over; the total is 450 - 400 = 50 over, which that
// already covers, leaving 0 for stereo. In the second row mono is 50 under its cap, and the whole
// excess of 430 - 400 = 30 falls on stereo. A negative value means room to spare.
TEST(DescriptorTrackCulling, ExcessPerClass) {
    struct Case {
        int wanted;
        float fraction;
        int mono, stereo;
        int monoExcess, stereoExcess;
    };
    for (const Case &c : std::vector<Case>{{400, 0.25f, 150, 300, 50, 0},
                                           {400, 0.25f, 50, 380, -50, 30},
                                           {400, 1.0f, 150, 300, -250, 50},
                                           {400, 1.0f, 450, 0, 50, 0}}) {
        const tracker::CullExcess e = tracker::cullExcess(c.wanted, c.fraction, c.mono, c.stereo);
        EXPECT_EQ(e.mono, c.monoExcess);
        EXPECT_EQ(e.stereo, c.stereoExcess);
    }
}

TEST(DescriptorTrackCulling, ShortestTracksGoFirst) {
    std::mt19937 engine(9);
    // Entries are pairs of track length and id. Ids 11 and 13 tie at length 1, so the test
    // compares sets and fixes only the last one culled, id 12 with length 2.
    std::vector<tracker::CullEntry> tracks = {{3, 10}, {1, 11}, {2, 12}, {1, 13}, {5, 14}};
    std::vector<int> culled;
    tracker::cullShortest(tracks, 3, engine, culled);
    EXPECT_EQ(std::set<int>(culled.begin(), culled.end()), (std::set<int>{11, 12, 13}));
    EXPECT_EQ(culled.back(), 12);
}

TEST(DescriptorTrackCulling, CrowdedBucketsAreThinnedFirst) {
    std::mt19937 engine(10);
    // Three buckets of 5, 5 and 4 tracks; the id encodes bucket and length.
    std::vector<std::vector<tracker::CullEntry>> buckets(3);
    const std::vector<int> sizes = {5, 5, 4};
    for (int b = 0; b < 3; ++b)
        for (int length = 1; length <= sizes[std::size_t(b)]; ++length)
            buckets[std::size_t(b)].emplace_back(std::uint64_t(length), 10 * b + length);
    // Passed to both calls below without being cleared in between, so what the first call leaves
    // in it must not affect the second.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> order;
    std::vector<int> culled;
    tracker::cullFromBuckets(buckets, 3, engine, order, culled);
    ASSERT_EQ(culled.size(), 3u);
    // Round one: the shortest of each bucket of 5; round two: the next
    // shortest of the first of them in the order.
    EXPECT_EQ(std::set<int>(culled.begin(), culled.begin() + 2), (std::set<int>{1, 11}));
    EXPECT_TRUE(culled[2] == 2 || culled[2] == 12);
    // After round one the buckets hold 4, 4 and 4 tracks. The third removal still comes from one
    // of the two that began with 5, so the bucket that was smallest is left whole.
    EXPECT_EQ(buckets[2].size(), 4u);

    testing::internal::CaptureStderr();
    // Only one track exists while two are to be removed. The call must stop once the buckets are
    // empty, report what it did remove and warn about the shortfall.
    std::vector<std::vector<tracker::CullEntry>> small = {{{1, 1}}, {}};
    culled.clear();
    tracker::cullFromBuckets(small, 2, engine, order, culled);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(culled, (std::vector<int>{1}));
    EXPECT_NE(warnings.find("Orvanta WARN: Track culling removed too much."), std::string::npos);
    EXPECT_NE(warnings.find("Orvanta WARN: Track culling did not remove correct number of tracks."), std::string::npos);
}

} // namespace

// SLAM finds a track's key point by this index in the frame's own list, so
// key points the tracker cannot use must not shift it.
TEST(DescriptorTracker, KeyPointIndicesPointIntoTheFramesOwnLists) {
    odometry::Parameters parameters;
    Rig rig(1);
    std::mt19937 engine(5);
    const Descriptor d = randomDescriptor(engine);
    auto tracker = matchingOnly(1, true, {}, parameters);
    DescriptorTracker::Output output;
    rig.frames[0]->orbFeatures = {keyPoint(100, 100, d)};
    tracker->track(rig.pointers, stayPut, 0, output, nullptr);
    // The key point at x = -5 cannot be used but still occupies index 0 of the frame's list. An
    // index counted over usable key points alone would give 0 for the continued track, whereas the
    // frame's own list needs 1.
    rig.frames[0]->orbFeatures = {keyPoint(-5, 100, randomDescriptor(engine)), keyPoint(101, 100, d)};
    tracker->track(rig.pointers, stayPut, 1, output, nullptr);
    ASSERT_EQ(ids(output), (std::vector<int>{1}));
    const Feature &track = output.features[0];
    ASSERT_EQ(track.keyPointIndex[0], 1);
    // Looks the key point up the way a reader of the frame's list would, confirming that the index
    // and the track's position describe the same point.
    EXPECT_FLOAT_EQ(rig.frames[0]->orbFeatures[1].x, track.point[0].x);
}
