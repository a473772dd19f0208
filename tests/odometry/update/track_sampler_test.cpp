#include "odometry/update/track_sampler.h"

#include "odometry/filter/ekf.h"
#include "odometry/records/pose_trail_tracks.h"
#include "parameters/parameters.h"
#include "tracker/records/feature.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace {

using odometry::PoseTrailTracks;
using tracker::Feature;

Feature feature(int id, bool stereo = true) {
    Feature f;
    f.id = id;
    f.frameIndex = {0, stereo ? 1 : -1};
    f.status = {Feature::TRACKED, stereo ? Feature::TRACKED : Feature::NO_VIEW};
    return f;
}

// A store of `entries` frames; track id i (1..count) moves `motion[i-1]` pixels
// per frame along x and is seen in every entry, except track `newestOnly`,
// seen in the newest entry only. With `idsShiftedFrom` > 0, the tracks from
// that one on have ids one higher (as when a corner more was found before them).
class SamplerScene {
public:
    explicit SamplerScene(const std::vector<double> &motion, int entries = 4, int newestOnly = 0,
                          int idsShiftedFrom = 0)
        : store(parameters) {
        ekf = odometry::EKF::build(parameters);
        const auto idOf = [&](std::size_t i) {
            return int(i) + 1 + (idsShiftedFrom > 0 && int(i) + 1 >= idsShiftedFrom ? 1 : 0);
        };
        for (int e = 0; e < entries; ++e) {
            store.addFrame(e, 0.1 * e, 0.1 * e);
            for (std::size_t i = 0; i < motion.size(); ++i) {
                if (int(i) + 1 == newestOnly && e + 1 < entries) continue;
                PoseTrailTracks::TrackObservation o;
                o.cameraIndex = {0, 1};
                o.views[0].pixel = Eigen::Vector2d(100.0 + motion[i] * e, 100.0);
                store.newestEntry().tracks[idOf(i)] = o;
            }
        }
        for (std::size_t i = 0; i < motion.size(); ++i) features.push_back(feature(idOf(i)));
    }

    std::vector<std::size_t> allCandidates() const {
        std::vector<std::size_t> c(features.size());
        std::iota(c.begin(), c.end(), 0);
        return c;
    }

    std::vector<std::size_t> order(std::mt19937 &generator, const odometry::LandmarkSlotMap &slots = {}) {
        return orderOf(allCandidates(), generator, slots);
    }

    std::vector<std::size_t> orderOf(std::vector<std::size_t> o, std::mt19937 &generator,
                                     const odometry::LandmarkSlotMap &slots = {}) {
        sampler->computeVisualUpdateTrackOrder(*ekf, store, features, {}, slots, std::nullopt, generator, o);
        return o;
    }

    void rebuildSampler() { sampler = odometry::TrackSampler::build(parameters); }

    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> ekf;
    PoseTrailTracks store;
    std::vector<Feature> features;
    std::unique_ptr<odometry::TrackSampler> sampler = odometry::TrackSampler::build(parameters);
};

std::vector<std::size_t> sorted(std::vector<std::size_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(TrackSampler, ShuffleKeepsEveryCandidateWithLandmarksInFront) {
    SamplerScene scene({0, 0, 0, 0, 0, 0});
    scene.parameters.core.visualUpdateTrackScoring = 0;
    std::mt19937 generator(0);
    const odometry::LandmarkSlotMap slots = {{3, 0}, {6, 1}};
    const std::vector<std::size_t> order = scene.order(generator, slots);
    EXPECT_EQ(sorted(order), scene.allCandidates());
    EXPECT_EQ(sorted({order[0], order[1]}), (std::vector<std::size_t>{2, 5}));
}

// The keys the taper of the accepted-track cap ranks by: one per entry of
// the order, at its position, larger first apart from the landmarks in
// front; with weighted scores, doubling every score halves every key (so
// their logarithms, the taper's levels, shift together).
TEST(TrackSampler, OrderKeysFollowTheOrder) {
    const odometry::LandmarkSlotMap slots = {{3, 0}, {6, 1}};
    for (const int method : {0, 1}) {
        SamplerScene scene({1, 2, 3, 4, 5, 6, 7, 8}), doubled({2, 4, 6, 8, 10, 12, 14, 16});
        scene.parameters.core.visualUpdateTrackScoring = doubled.parameters.core.visualUpdateTrackScoring = method;
        std::mt19937 a(5), b(5);
        const std::vector<std::size_t> order = scene.order(a, slots);
        const std::vector<double> keys = scene.sampler->orderKeys();
        ASSERT_EQ(keys.size(), order.size()) << method;
        EXPECT_EQ(sorted({order[0], order[1]}), (std::vector<std::size_t>{2, 5})) << method;
        for (std::size_t k = 0; k < keys.size(); ++k) EXPECT_LT(keys[k], 0.0) << method;
        for (std::size_t k = 3; k < keys.size(); ++k) EXPECT_GT(keys[k - 1], keys[k]) << method << " " << k;
        EXPECT_EQ(doubled.order(b, slots), order) << method;
        if (method == 0) continue;
        for (std::size_t k = 0; k < keys.size(); ++k)
            EXPECT_NEAR(doubled.sampler->orderKeys()[k], keys[k] / 2, 1e-12 * std::abs(keys[k])) << k;
    }
}

TEST(TrackSampler, PixelMotionDropsTracksThatDidNotMove) {
    SamplerScene scene({0, 5, 0, 2});
    std::mt19937 generator(0);
    EXPECT_EQ(sorted(scene.order(generator)), (std::vector<std::size_t>{1, 3}));

    SamplerScene still({0, 0});
    EXPECT_TRUE(still.order(generator).empty());
    SamplerScene one({0, 3, 0});
    EXPECT_EQ(one.order(generator), std::vector<std::size_t>{1});
}

TEST(TrackSampler, DrawsInProportionToScore) {
    // Motions 1 and 3 px per frame: the faster track comes first three times
    // as often.
    SamplerScene scene({1, 3});
    std::mt19937 generator(7);
    int fastFirst = 0;
    const int draws = 4000;
    for (int i = 0; i < draws; ++i) fastFirst += scene.order(generator).front() == 1;
    EXPECT_NEAR(double(fastFirst) / draws, 0.75, 0.03);
}

TEST(TrackSampler, SameSeedRepeatsTheOrder) {
    SamplerScene scene({1, 2, 3, 4, 5, 6, 7, 8});
    std::mt19937 a(3), b(3);
    const auto first = scene.order(a);
    scene.rebuildSampler();
    EXPECT_EQ(scene.order(b), first);
    EXPECT_EQ(first.size(), 8u);
}

TEST(TrackSampler, ACandidateMoreOrLessLeavesTheOthersInTheirOrder) {
    // Frames on which two runs differ by one track must not differ in the
    // order of all the others, nor in the orders of every later frame.
    SamplerScene scene({1, 2, 3, 4, 5, 6, 7, 8});
    for (std::size_t missing = 0; missing < 8; ++missing) {
        std::mt19937 all(11), fewer(11);
        std::vector<std::size_t> candidates = scene.allCandidates();
        candidates.erase(candidates.begin() + std::ptrdiff_t(missing));
        std::vector<std::size_t> expected = scene.order(all);
        expected.erase(std::find(expected.begin(), expected.end(), missing));
        EXPECT_EQ(scene.orderOf(candidates, fewer), expected) << "without candidate " << missing;
        EXPECT_EQ(scene.order(fewer), scene.order(all)) << "the frame after, without candidate " << missing;
    }
}

TEST(TrackSampler, BaselineScoringDropsTracksSeenOnlyAtTheCurrentPose) {
    // Track 2 only in the newest entry: its oldest entry is the current pose, distance 0.
    SamplerScene scene({1, 1}, 4, 2);
    scene.parameters.core.visualUpdateTrackScoring = 2;
    Eigen::VectorXd state = scene.ekf->stateRef();
    const int trailPosition = scene.ekf->stateIndex().positionIndex(2);
    state.segment<3>(trailPosition) = Eigen::Vector3d(4.0, 0.0, 0.0);
    scene.ekf->setState(state);
    std::mt19937 generator(0);
    EXPECT_EQ(scene.order(generator), std::vector<std::size_t>{0});

    // The score is the square root of the distance to the oldest trail pose holding the track.
    std::vector<double> distances = {0.0, 0.0, 0.0, 2.0};
    EXPECT_FLOAT_EQ(
        odometry::computeTrackScore(scene.features[0], scene.store, {}, distances, std::nullopt, scene.parameters),
        2.0f);
    // Baseline below the ratio of a large enough reference value: zero.
    EXPECT_EQ(odometry::computeTrackScore(scene.features[0], scene.store, {}, distances, 50.0, scene.parameters), 0.0f);
    EXPECT_FLOAT_EQ(odometry::computeTrackScore(scene.features[0], scene.store, {}, distances, 39.0, scene.parameters),
                    2.0f); // below the reference minimum
}

struct WeightCase {
    bool stereo;
    int feedbackMode;
    bool knownToSlam;
    bool farStereoCheck;
    float expected;
};

TEST(TrackSampler, ConstantScoreWeighsMonoAndSlamTracks) {
    SamplerScene scene({1});
    scene.parameters.core.visualUpdateTrackScoring = 3;
    const std::vector<WeightCase> cases = {
        {true, 2, false, false, 1.0f}, {false, 2, false, false, 0.05f}, {false, 2, false, true, 1.0f},
        {true, 3, true, false, 10.0f}, {true, 4, true, false, 10.0f},   {false, 4, true, false, 0.5f},
        {true, 2, true, false, 1.0f},  {true, 3, false, false, 1.0f},
    };
    for (const WeightCase &c : cases) {
        scene.parameters.slam.slamVioUpdateMode = c.feedbackMode;
        scene.parameters.core.limitTrackDistance = c.farStereoCheck;
        odometry::SlamTrackIndex slam;
        if (c.knownToSlam) slam[1] = 0;
        EXPECT_FLOAT_EQ(
            odometry::computeTrackScore(feature(1, c.stereo), scene.store, slam, {0.0}, std::nullopt, scene.parameters),
            c.expected)
            << "stereo " << c.stereo << " mode " << c.feedbackMode;
    }
}

TEST(TrackSampler, UnknownScoringMethodFailsOnceACandidateIsScored) {
    SamplerScene scene({1});
    scene.parameters.core.visualUpdateTrackScoring = 4;
    std::mt19937 generator(0);
    std::vector<std::size_t> none;
    scene.sampler->computeVisualUpdateTrackOrder(*scene.ekf, scene.store, scene.features, {}, {}, std::nullopt,
                                                 generator, none);
    EXPECT_EQ(errorOf([&] { scene.order(generator); }), "Orvanta error: invalid scoring method");
}

// Two runs whose track ids differ by one from some track on (one run found a
// corner more) but whose tracks carry the same birth keys order them alike;
// without the keys every frame's order would differ from that track on.
TEST(TrackSampler, TracksWithBirthKeysKeepTheirOrderWhenTheirIdsShift) {
    const std::vector<double> motion = {1, 2, 3, 1.5, 2.5, 1, 4, 2, 3, 1, 2, 2.5};
    SamplerScene runA(motion), runB(motion, 4, 0, 5);
    for (std::size_t i = 0; i < motion.size(); ++i)
        runA.features[i].birthKey = runB.features[i].birthKey = 0x9e3779b97f4a7c15ull * (i + 1);
    for (int frame = 0; frame < 3; ++frame) {
        std::mt19937 generatorA(21 + frame), generatorB(21 + frame);
        EXPECT_EQ(runA.order(generatorA), runB.order(generatorB)) << frame;
    }
}

TEST(TrackSampler, SampleDrawsEachPositiveCandidateOnce) {
    SamplerScene scene({1, 1, 1, 1});
    const std::vector<float> scores = {2.0f, 0.0f, 1.0f, 0.0f};
    scene.sampler->weights([&](const Feature &f, const std::vector<double> &) { return scores[std::size_t(f.id - 1)]; },
                           *scene.ekf, scene.features, {0, 1, 2, 3});
    std::vector<std::size_t> drawn;
    std::size_t out = 0;
    while (scene.sampler->sample(out)) drawn.push_back(out);
    EXPECT_EQ(sorted(drawn), (std::vector<std::size_t>{0, 2}));
    EXPECT_FALSE(scene.sampler->sample(out));
}

TEST(TrackSampler, UniformNumbersComeFromTwoOutputs) {
    std::mt19937 a(5), b(5);
    const std::uint64_t first = b(), second = b();
    EXPECT_EQ(odometry::uniformFromTwoOutputs(a), double((second << 21) + (first >> 11)) / 9007199254740992.0);
}

} // namespace
