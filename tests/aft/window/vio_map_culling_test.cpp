// The VIO map culling over windows of known motion: which position each step
// removes, which method the remover uses for it, and what SLAM's shared key
// frames change. The methods that keep information are recording stand-ins
// that remove the key frame plainly.

#include "aft/window/key_frame_remover.h"
#include "aft/window/vio_map_culling.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using aft::mapCullingHelpers::RemovalMethodBuilders;

struct Removal {
    std::string method;
    int keyFrame, successor, anchor;
};

// Builders whose methods note their calls and then remove the key frame
// plainly (or fail, when asked).
struct RecordingMethods {
    RemovalMethodBuilders builders(bool merger = true, bool simple = true, bool full = true) {
        RemovalMethodBuilders table;
        const auto method = [this](const std::string &name) {
            return [this, name](const odometry::Parameters &) -> aft::mapCullingHelpers::RemovalMethod {
                return [this, name](slam::Map &map, int k, int s, int a) {
                    removals.push_back({name, k, s, a});
                    if (fail) return false;
                    map.removeKeyFrame(k, false);
                    return true;
                };
            };
        };
        if (merger) table.buildFactorMerger = method("merge");
        if (simple) table.buildSimpleMarginalizer = method("simple");
        if (full) {
            table.buildFullMarginalizer = [this, method](const odometry::Parameters &parameters) {
                aft::mapCullingHelpers::FullMarginalization methods;
                methods.marginalize = method("full")(parameters);
                methods.resetFromMap = [this](slam::Map &) { ++resets; };
                return methods;
            };
        }
        return table;
    }

    std::vector<Removal> removals;
    int resets = 0;
    bool fail = false;
};

// Key frames 1..count, each linked to its predecessor; moving ones 1 m apart
// along x, still ones all at the origin.
struct Window {
    explicit Window(int count, bool moving = true) : moving(moving) {
        for (int i = 0; i < count; ++i) add();
    }

    void add() {
        const int id = nextId++;
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.time = id;
        keyFrame.pose = util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(moving ? id : 0.0, 0.0, 0.0),
                                                              Eigen::Quaterniond::Identity());
        keyFrame.odometryPose = keyFrame.pose;
        if (id > 1 && map->findKeyFrame(id - 1, false)) map->setPreviousKeyFrame(id, id - 1);
    }

    std::vector<int> ids() const {
        std::vector<int> list;
        for (const slam::KeyFrame &keyFrame : map->keyFrames()) list.push_back(keyFrame.id);
        return list;
    }

    // The position (from the newest) of the one key frame a cull removed.
    int cullAndFindRemovedPosition(aft::VioMapCulling &culling) {
        const std::vector<int> before = ids();
        EXPECT_TRUE(culling.cull(*map));
        const std::vector<int> after = ids();
        EXPECT_EQ(after.size() + 1, before.size());
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (i >= after.size() || before[i] != after[i]) return int(before.size() - 1 - i);
        }
        return -1;
    }

    bool moving;
    int nextId = 1;
    std::unique_ptr<slam::Map> map = slam::Map::build();
};

TEST(VioMapCulling, AMovingWindowLosesKeyFramesByTheRuler) {
    odometry::Parameters parameters;
    RecordingMethods methods;
    std::unique_ptr<aft::VioMapCulling> culling = aft::VioMapCulling::build(parameters, nullptr, methods.builders());
    Window window(21);
    std::vector<int> positions;
    for (int step = 0; step < 16; ++step) {
        positions.push_back(window.cullAndFindRemovedPosition(*culling));
        window.add();
    }
    EXPECT_EQ(positions, (std::vector<int>{16, 17, 16, 18, 16, 17, 16, 19, 16, 17, 16, 18, 16, 17, 16, 20}));
}

TEST(VioMapCulling, AStillWindowLosesItsSecondNewestKeyFrame) {
    odometry::Parameters parameters;
    RecordingMethods methods;
    std::unique_ptr<aft::VioMapCulling> culling = aft::VioMapCulling::build(parameters, nullptr, methods.builders());
    Window window(21, false);
    for (int step = 0; step < 5; ++step) {
        EXPECT_EQ(window.cullAndFindRemovedPosition(*culling), 1);
        window.add();
    }
}

// A standing start's key frames carry a zero-velocity prior; the first key
// frames of the walk are still within the redundancy distance of them. Which
// key frame goes when the newest no longer stands, and when the one after it
// arrives.
TEST(VioMapCulling, TheStandingStartsLastKeyFrameStaysWhenAsked) {
    struct Case {
        bool keep;
        int firstRemoved, secondRemoved;
    };
    // Window of 21 at a maximum of 20: position 1 is the standing start's
    // end, position 16 the ruler's first choice.
    for (const Case &c : {Case{false, 1, 1}, Case{true, 16, 1}}) {
        SCOPED_TRACE(c.keep);
        odometry::Parameters parameters;
        parameters.slam.vioKeepStandingEnd = c.keep;
        RecordingMethods methods;
        std::unique_ptr<aft::VioMapCulling> culling =
            aft::VioMapCulling::build(parameters, nullptr, methods.builders());
        Window window(20, false);
        for (const slam::KeyFrame &keyFrame : window.map->keyFrames()) {
            window.map->addKeyFramePrior(keyFrame.id).kind = slam::KeyFramePrior::VELOCITY;
        }
        const int standingEnd = window.nextId - 1;
        window.add();
        EXPECT_EQ(window.cullAndFindRemovedPosition(*culling), c.firstRemoved);
        window.add();
        EXPECT_EQ(window.cullAndFindRemovedPosition(*culling), c.secondRemoved);
        EXPECT_EQ(window.map->findKeyFrame(standingEnd, false) != nullptr, c.keep);
    }
}

TEST(VioMapCulling, NothingIsRemovedUpToTheMaximum) {
    odometry::Parameters parameters;
    parameters.core.cameraTrailLength = 5;
    RecordingMethods methods;
    std::unique_ptr<aft::VioMapCulling> culling = aft::VioMapCulling::build(parameters, nullptr, methods.builders());
    Window window(5, false);
    EXPECT_TRUE(culling->cull(*window.map));
    EXPECT_EQ(window.map->keyFrameCount(), 5u);
}

TEST(VioMapCulling, PeriodicThinningSkipsMultiplesOfTheModulus) {
    // Maximum 20, two protected, ruler 4: thinning starts at position 13.
    odometry::Parameters parameters;
    parameters.core.trailStrideSlots = 2;
    parameters.core.trailStride = 2;
    RecordingMethods methods;
    std::unique_ptr<aft::VioMapCulling> culling = aft::VioMapCulling::build(parameters, nullptr, methods.builders());
    Window window(21);
    // Ids 21..1 from the newest: position 13 is id 8 (even, kept), 14 is id 7.
    EXPECT_EQ(window.cullAndFindRemovedPosition(*culling), 14);
    ASSERT_EQ(methods.removals.size(), 1u);
    EXPECT_EQ(methods.removals[0].keyFrame, 7);
}

TEST(VioMapCulling, TheRemoverPicksItsMethodByPlace) {
    // (marginalisers enabled, dense prior, visual-only, key frame, successor,
    // anchor) -> method; key frames 1..6 linked in a chain.
    const struct {
        bool marginalizers, densePrior, visualOnly;
        int keyFrame, successor, anchor;
        const char *method;
    } cases[] = {
        {true, true, false, 6, -1, 6, "plain"}, // the newest
        {true, true, false, 3, 4, 5, "full"}, // no newer than the anchor
        {true, true, false, 1, 2, 5, "full"}, // the oldest too
        {true, true, false, 5, 6, 4, "merge"}, // newer than the anchor
        {true, true, false, 3, 4, -1, "merge"}, // no anchor
        {true, false, false, 3, 4, 5, "merge"}, // no full marginaliser
        {true, false, false, 1, 2, 5, "simple"}, // the oldest
        {false, true, false, 1, 2, 5, "reanchor"}, // marginalisers off
        {false, false, false, 3, 4, 5, "merge"},   {true, true, true, 3, 4, 5, "plain"}, // visual-only: no methods
        {true, true, true, 1, 2, 5, "reanchor"},
    };
    for (const auto &c : cases) {
        odometry::Parameters parameters;
        parameters.slam.fullMarginalization = c.densePrior;
        parameters.slam.slamWithoutImu = c.visualOnly;
        RecordingMethods methods;
        std::unique_ptr<aft::mapCullingHelpers::KeyFrameRemover> remover =
            aft::mapCullingHelpers::KeyFrameRemover::build(c.marginalizers, parameters, methods.builders());
        Window window(6);
        // The second key frame's odometry pose differs from its map pose, so
        // that a re-anchoring shows.
        Eigen::Map<Eigen::Vector3d>(window.map->keyFrame(2, false).odometryPose.translationData()) +=
            Eigen::Vector3d(0, 0, 1);
        ASSERT_TRUE(
            remover->removeKeyFrame(*window.map, window.map->keyFrame(c.keyFrame, false), c.successor, c.anchor));
        EXPECT_EQ(window.map->findKeyFrame(c.keyFrame, false), nullptr);
        std::string used = methods.removals.empty() ? "plain" : methods.removals[0].method;
        const slam::KeyFrame *second = window.map->findKeyFrame(2, false);
        if (used == "plain" && c.keyFrame == 1 && second &&
            second->odometryPose.translation() == second->pose.translation()) {
            used = "reanchor";
        }
        EXPECT_EQ(used, c.method) << c.keyFrame << " " << c.successor << " " << c.anchor;
        if (!methods.removals.empty()) {
            EXPECT_EQ(methods.removals[0].successor, c.successor);
            EXPECT_EQ(methods.removals[0].anchor, c.anchor);
        }
    }
}

TEST(VioMapCulling, WithoutSlamTheAnchorIsAtTheExchangeInterval) {
    odometry::Parameters parameters;
    parameters.slam.fullMarginalization = true;
    RecordingMethods methods;
    std::unique_ptr<aft::VioMapCulling> culling = aft::VioMapCulling::build(parameters, nullptr, methods.builders());
    Window window(21);
    ASSERT_TRUE(culling->cull(*window.map));
    // The ruler's first removal is position 16 (id 5); the 8th newest is id 14.
    ASSERT_EQ(methods.removals.size(), 1u);
    EXPECT_EQ(methods.removals[0].method, "full");
    EXPECT_EQ(methods.removals[0].keyFrame, 5);
    EXPECT_EQ(methods.removals[0].successor, 6);
    EXPECT_EQ(methods.removals[0].anchor, 14);
}

TEST(VioMapCulling, SharedKeyFramesAreNotRemovedAndAnchorTheFullMarginaliser) {
    odometry::Parameters parameters;
    parameters.slam.fullMarginalization = true;
    aft::VariableIdSet shared;
    for (int id : {5, 9}) shared.insert({slam::VariableId::KEY_FRAME, id});
    RecordingMethods methods;
    std::unique_ptr<aft::VioMapCulling> culling = aft::VioMapCulling::build(parameters, &shared, methods.builders());
    Window window(21);
    // The ruler's choice, position 16 (id 5), is shared: the scan from the
    // maximum (position 20, id 1) takes the first unshared one.
    ASSERT_TRUE(culling->cull(*window.map));
    ASSERT_EQ(methods.removals.size(), 1u);
    EXPECT_EQ(methods.removals[0].keyFrame, 1);
    EXPECT_EQ(methods.removals[0].anchor, 9);
    EXPECT_EQ(methods.removals[0].method, "full");
}

TEST(VioMapCulling, WhenEveryCandidateIsSharedTheOldestGoes) {
    odometry::Parameters parameters;
    aft::VariableIdSet shared;
    for (int id = 1; id <= 21; ++id) shared.insert({slam::VariableId::KEY_FRAME, id});
    RecordingMethods methods;
    std::unique_ptr<aft::VioMapCulling> culling = aft::VioMapCulling::build(parameters, &shared, methods.builders());
    Window window(21, false);
    EXPECT_EQ(window.cullAndFindRemovedPosition(*culling), 20);
}

TEST(VioMapCulling, FixedKeyFrameModeDropsUnsharedUnlinkedKeyFrames) {
    // Key frames 1 and 2 are SLAM's fixed anchors: not the previous key frame
    // of their successors. Only 2 is still shared.
    odometry::Parameters parameters;
    parameters.slam.slamFixedKeyFrames = true;
    parameters.core.cameraTrailLength = 5;
    aft::VariableIdSet shared{{slam::VariableId::KEY_FRAME, 2}};
    RecordingMethods methods;
    std::unique_ptr<aft::VioMapCulling> culling = aft::VioMapCulling::build(parameters, &shared, methods.builders());
    Window window(7);
    window.map->keyFrame(2, false).previous = nullptr;
    window.map->keyFrame(3, false).previous = nullptr;
    // 7 key frames, 2 unlinked: 5 counted, at the maximum.
    EXPECT_TRUE(culling->cull(*window.map));
    EXPECT_EQ(window.ids(), (std::vector<int>{2, 3, 4, 5, 6, 7}));
    EXPECT_TRUE(methods.removals.empty());
}

TEST(VioMapCulling, AFailedRemovalFailsTheCullAndKeepsTheKeyFrame) {
    odometry::Parameters parameters;
    RecordingMethods methods;
    methods.fail = true;
    std::unique_ptr<aft::VioMapCulling> culling = aft::VioMapCulling::build(parameters, nullptr, methods.builders());
    Window window(21);
    EXPECT_FALSE(culling->cull(*window.map));
    EXPECT_EQ(window.map->keyFrameCount(), 21u);
}

TEST(VioMapCulling, ResetReachesTheFullMarginaliserOnly) {
    odometry::Parameters parameters;
    RecordingMethods methods;
    std::unique_ptr<slam::Map> map = slam::Map::build();
    aft::VioMapCulling::build(parameters, nullptr, methods.builders())->resetFromMap(*map);
    EXPECT_EQ(methods.resets, 0);
    parameters.slam.fullMarginalization = true;
    aft::VioMapCulling::build(parameters, nullptr, methods.builders())->resetFromMap(*map);
    EXPECT_EQ(methods.resets, 1);
}

TEST(VioMapCulling, BuildingRefusesMissingMethodsAndAnEmptyWindow) {
    RecordingMethods methods;
    const struct {
        bool merger, simple, full, densePrior, withShared;
        int trailLength;
        const char *message;
    } cases[] = {
        {false, true, true, true, false, 20, "Orvanta error: The factor merger is not available in this build."},
        {true, false, true, false, false, 20, "Orvanta error: The simple marginaliser is not available in this build."},
        {true, true, false, true, false, 20, "Orvanta error: The full marginaliser is not available in this build."},
        // With SLAM and no dense prior only the merger is needed.
        {true, false, false, false, true, 20, "<no exception>"},
        {true, true, true, false, false, 0,
         "Orvanta error: odometry.cameraTrailLength must be at least 1 for the sliding-window back end, got 0."},
    };
    const aft::VariableIdSet shared;
    for (const auto &c : cases) {
        odometry::Parameters parameters;
        parameters.slam.fullMarginalization = c.densePrior;
        parameters.core.cameraTrailLength = c.trailLength;
        const RemovalMethodBuilders builders = methods.builders(c.merger, c.simple, c.full);
        EXPECT_EQ(errorOf([&] { aft::VioMapCulling::build(parameters, c.withShared ? &shared : nullptr, builders); }),
                  c.message);
    }
    // Visual-only windows need none.
    odometry::Parameters visualOnly;
    visualOnly.slam.slamWithoutImu = true;
    EXPECT_EQ(errorOf([&] { aft::VioMapCulling::build(visualOnly, nullptr, RemovalMethodBuilders()); }),
              "<no exception>");
}

TEST(KeyFrameRedundancy, LoopClosuresAndTheFirstAbsolutePriorKeepAKeyFrame) {
    // Key frame 3 sits on key frame 2 (redundant) unless marked.
    const struct {
        bool loopClosure, prior3, prior2;
        bool needed;
    } cases[] = {
        {false, false, false, false}, {true, false, false, true},  {false, true, false, true},
        {false, true, true, false},   {false, false, true, false},
    };
    for (const auto &c : cases) {
        Window window(3);
        window.map->keyFrame(3, false).pose = window.map->keyFrame(2, false).pose;
        if (c.loopClosure) window.map->addLoopClosure(3, 1);
        if (c.prior3) window.map->addKeyFramePrior(3).kind = slam::KeyFramePrior::ABSOLUTE_POSE;
        if (c.prior2) window.map->addKeyFramePrior(2).kind = slam::KeyFramePrior::ABSOLUTE_POSE;
        EXPECT_EQ(
            aft::mapCullingHelpers::isKeyFrameNeeded(*window.map, window.map->keyFrame(3, false), 0.01f, 30.0f, 0),
            c.needed)
            << c.loopClosure << c.prior3 << c.prior2;
    }
}

TEST(KeyFrameRedundancy, DistanceAngleAndMinimumIdDecide) {
    // Key frame 3 against key frame 1 only (2 is far away): offsets and turns
    // about x around the thresholds 0.01 m and 30 degrees.
    const struct {
        double offset, angleDegrees;
        int minimumId;
        bool needed;
    } cases[] = {
        {0.0, 0.0, 0, false}, {0.009, 0.0, 0, false}, {0.011, 0.0, 0, true}, {0.0, 29.0, 0, false},
        {0.0, 31.0, 0, true}, {0.0, 0.0, 2, true},    {0.0, 0.0, 1, false},
    };
    for (const auto &c : cases) {
        Window window(3);
        const util::SE3d base = window.map->keyFrame(1, false).pose;
        window.map->keyFrame(3, false).pose = util::SE3d::fromTranslationQuaternion(
            base.translation() + Eigen::Vector3d(0, c.offset, 0),
            Eigen::Quaterniond(Eigen::AngleAxisd(c.angleDegrees * M_PI / 180.0, Eigen::Vector3d::UnitX())));
        EXPECT_EQ(aft::mapCullingHelpers::isKeyFrameNeeded(*window.map, window.map->keyFrame(3, false), 0.01f, 30.0f,
                                                           c.minimumId),
                  c.needed)
            << c.offset << " " << c.angleDegrees << " " << c.minimumId;
    }
}

TEST(KeyFrameRedundancy, PositionsCountFromTheNewest) {
    Window window(4);
    EXPECT_EQ(aft::keyFrameIdFromNewest(*window.map, 0), 4);
    EXPECT_EQ(aft::keyFrameIdFromNewest(*window.map, 3), 1);
    EXPECT_EQ(aft::keyFrameIdFromNewest(*window.map, 4), -1);
    EXPECT_EQ(aft::keyFrameIdFromNewest(*window.map, -1), -1);
}

} // namespace
