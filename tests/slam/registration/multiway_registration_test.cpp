// Multi-way registration: how the key-frame chain is cut into fragments and
// their clouds merged, which fragment pairs are registered and with which
// weights, the loop closures and slice it hands the map optimiser, and, on
// real clouds, the relative pose it measures and that a fragment's cloud is
// rebuilt when the fragment grows. The map optimiser is a double that
// records the scratch map it is given; the registration is a double where
// the calls matter and the real one where the clouds do.

#include "slam/registration/multiway_registration.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/map/map_slice.h"
#include "slam/optimization/map_optimizer.h"
#include "slam/pointmatch/synthetic_clouds.h"
#include "slam/registration/icp.h"
#include "support/exception_message.h"
#include "support/slam_optimizer_doubles.h"
#include "util/sensors/point_cloud.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {
namespace multiway_test {

util::SE3d chainPose(double yawDegrees, const Eigen::Vector3d &position) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(yawDegrees * M_PI / 180.0, Eigen::Vector3d::UnitZ()));
    return util::SE3d::fromTranslationQuaternion(position, q);
}

struct LoopClosureSeen {
    int from;
    int to;
    util::SE3d relativePose;
    slam::LinkWeights weights;
    double score;
};

// What the map optimiser was handed, and what it does.
struct OptimizerRecord {
    int calls = 0;
    std::vector<LoopClosureSeen> loopClosures;
    std::vector<int> fixedKeyFrames;
    std::vector<int> keyFramesWithRelocalizedPrior;
    std::int32_t status = 0;
    // Added to every free key frame's position in the scratch map.
    Eigen::Vector3d shift = Eigen::Vector3d(0.0, 0.0, 1.0);
};

class RecordingMapOptimizer : public test::MapOptimizerStub {
public:
    explicit RecordingMapOptimizer(OptimizerRecord &record) : record(record) {}
    std::int32_t optimize(slam::Map &map, const slam::MapSlice &slice) override {
        ++record.calls;
        for (slam::KeyFrame &k : map.keyFrames()) {
            for (const slam::LoopClosureLink &link : map.loopClosures(k.id)) {
                record.loopClosures.push_back(
                    {link.fromKeyFrameId, link.toKeyFrameId, link.relativePose, link.weights, link.score});
            }
            for (const slam::KeyFramePrior &prior : map.keyFramePriors(k.id)) {
                if (prior.kind == slam::KeyFramePrior::ODOMETRY_POSE)
                    record.keyFramesWithRelocalizedPrior.push_back(k.id);
            }
            const bool fixed = slice.fixed.contains({slam::VariableId::KEY_FRAME, k.id});
            if (fixed) {
                record.fixedKeyFrames.push_back(k.id);
            } else if (record.status != 2) {
                k.pose = util::SE3d::fromTranslationQuaternion(k.pose.translation() + record.shift, k.pose.rotation());
            }
        }
        return record.status;
    }

private:
    OptimizerRecord &record;
};

struct ComputeCall {
    int earlierId;
    int laterId;
    util::SE3d earlierPose;
    util::SE3d laterPose;
    util::PointCloud earlierCloud;
    util::PointCloud laterCloud;
    slam::LinkWeights weights;
    float minOverlap;
    float minEigenRatio;
    bool fourDof;
};

struct IcpRecord {
    std::vector<ComputeCall> calls;
    bool accepts = true;
    // The answer's relative pose and weights (before the component scales them).
    util::SE3d pose = chainPose(3.0, {0.1, 0.2, 0.0});
    slam::LinkWeights weights{};
};

class RecordingIcp : public slam::ICP {
public:
    explicit RecordingIcp(IcpRecord &record) : record(record) {}
    Result compute(const slam::KeyFrame &a, const slam::KeyFrame &b, const float weights[18], float minOverlap,
                   float minEigenRatio, bool fourDof) override {
        ComputeCall call{a.id,          b.id, a.pose,     b.pose,        *a.pointCloud,
                         *b.pointCloud, {},   minOverlap, minEigenRatio, fourDof};
        std::copy(weights, weights + 18, call.weights.begin());
        record.calls.push_back(call);
        Result result;
        result.ok = record.accepts;
        result.pose = record.pose;
        std::copy(weights, weights + 18, result.weights.begin());
        return result;
    }
    Result refineVioTransform(const slam::Map &, const slam::KeyFrame &, const slam::KeyFrame &) override { return {}; }
    Result refineLoopClosureTransform(const slam::Map &, const slam::KeyFrame &, const slam::KeyFrame &,
                                      const util::SE3d &) override {
        return {};
    }
    Result proximityDetection(const slam::Map &, const slam::KeyFrame *&, const slam::KeyFrame &) override {
        return {};
    }

private:
    IcpRecord &record;
};

constexpr double STEP = 0.05;

// A chain of key frames 1..n, STEP apart along x, each linked to its predecessor by an
// odometry link whose weights are all the later key frame's id, each with a
// small cloud in its own frame.
struct Chain {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    odometry::Parameters parameters;
    OptimizerRecord optimizer;
    IcpRecord icp;

    explicit Chain(int n) {
        for (int id = 1; id <= n; ++id) add(id, chainPose(2.0 * id, {STEP * id, 0.0, 1.0}));
    }

    slam::KeyFrame &add(int id, const util::SE3d &pose) {
        slam::KeyFrame &k = map->addKeyFrame(id);
        k.pose = pose;
        auto cloud = std::make_shared<util::PointCloud>();
        cloud->positions = {{0.0f, 0.0f, 2.0f}, {0.5f, -0.5f, 3.0f}};
        cloud->normals = {{0.0f, 0.0f, -1.0f}, {0.0f, 1.0f, 0.0f}};
        k.pointCloud = cloud;
        if (slam::KeyFrame *previous = map->findKeyFrame(id - 1, false)) {
            k.previous = previous;
            slam::OdometryLink &link = map->addOdometryLink(previous->id, id);
            link.kind = slam::OdometryLink::RELATIVE_POSE;
            link.relativePose = pose.inverse() * previous->pose;
            link.weights.fill(static_cast<float>(id));
        }
        return k;
    }

    std::unique_ptr<slam::MultiwayRegistration> build() {
        return slam::MultiwayRegistration::build(
            parameters, std::make_unique<RecordingMapOptimizer>(optimizer),
            [this](const odometry::Parameters &, slam::MapSearch &) { return std::make_unique<RecordingIcp>(icp); });
    }

    std::vector<std::tuple<int, int, std::size_t>> pairs() const {
        std::vector<std::tuple<int, int, std::size_t>> seen;
        for (const ComputeCall &c : icp.calls) seen.emplace_back(c.earlierId, c.laterId, c.laterCloud.positions.size());
        return seen;
    }
};

TEST(MultiwayRegistration, FragmentsAreRegisteredWithEveryFragmentButTheirNeighbours) {
    struct Case {
        int keyFrames;
        // (earlier first id, later first id, later cloud points: 2 a key frame)
        std::vector<std::tuple<int, int, std::size_t>> pairs;
    };
    const std::vector<Case> cases = {
        {9, {}},
        {19, {}},
        {20, {}},
        {25, {}},
        {30, {{1, 21, 20}}},
        {35, {{1, 21, 30}}},
        {49, {{1, 21, 20}, {1, 31, 38}, {11, 31, 38}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keyFrames);
        Chain chain(c.keyFrames);
        auto registration = chain.build();
        EXPECT_EQ(registration->apply(*chain.map), !c.pairs.empty());
        EXPECT_EQ(chain.pairs(), c.pairs);
        EXPECT_EQ(chain.optimizer.calls, c.pairs.empty() ? 0 : 1);
        for (const ComputeCall &call : chain.icp.calls) {
            EXPECT_EQ(call.earlierCloud.positions.size(), 20u);
            EXPECT_EQ(call.minOverlap, 0.15f);
            EXPECT_EQ(call.minEigenRatio, 0.25f);
            EXPECT_FALSE(call.fourDof);
        }
    }
}

TEST(MultiwayRegistration, AFragmentCloudFollowsTheOdometryLinksIntoItsFirstKeyFrame) {
    Chain chain(30);
    // The map poses of later key frames drift away from the links: the
    // cloud must follow the links.
    for (int id = 22; id <= 30; ++id) {
        slam::KeyFrame &k = chain.map->keyFrame(id, false);
        k.pose = chainPose(0.0, {5.0, 5.0, 5.0}) * k.pose;
    }
    const util::SE3d laterFirstPose = chain.map->keyFrame(21, false).pose;
    auto registration = chain.build();
    registration->apply(*chain.map);
    ASSERT_EQ(chain.icp.calls.size(), 1u);
    const ComputeCall &call = chain.icp.calls[0];
    EXPECT_EQ(call.laterId, 21);
    // The poses the links imply: the chain's original ones.
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (int k = 0; k < 10; ++k) {
        const int id = 21 + k;
        const util::SE3d linked = chainPose(2.0 * id, {STEP * id, 0.0, 1.0});
        const util::SE3d first = chainPose(2.0 * 21, {STEP * 21, 0.0, 1.0});
        for (int p = 0; p < 2; ++p) {
            const Eigen::Vector3f &local = chain.map->keyFrame(id, false).pointCloud->positions[p];
            const Eigen::Vector3d expected = first.inverse() * (linked * local.cast<double>());
            EXPECT_LT((call.laterCloud.positions[2 * k + p].cast<double>() - expected).norm(), 1e-5);
            sum += expected;
            const Eigen::Vector3f &normal = chain.map->keyFrame(id, false).pointCloud->normals[p];
            const Eigen::Vector3d expectedNormal =
                first.rotationMatrix().transpose() * linked.rotationMatrix() * normal.cast<double>();
            EXPECT_LT((call.laterCloud.normals[2 * k + p].cast<double>() - expectedNormal).norm(), 1e-6);
        }
    }
    EXPECT_LT((call.laterCloud.center.cast<double>() - sum / 20.0).norm(), 1e-5);
    EXPECT_EQ(call.laterPose.translation(), laterFirstPose.translation());
}

TEST(MultiwayRegistration, AFragmentKeepsNormalsOnlyWhenEveryPointHasOne) {
    // The registration refuses a cloud with normals for some of its points.
    Chain chain(30);
    chain.map->keyFrame(25, false).pointCloud->normals.clear();
    auto registration = chain.build();
    registration->apply(*chain.map);
    ASSERT_EQ(chain.icp.calls.size(), 1u);
    EXPECT_EQ(chain.icp.calls[0].earlierCloud.normals.size(), 20u);
    EXPECT_EQ(chain.icp.calls[0].laterCloud.positions.size(), 20u);
    EXPECT_TRUE(chain.icp.calls[0].laterCloud.normals.empty());
}

TEST(MultiwayRegistration, FragmentsAreRegisteredUpToTheDistanceLimitBetweenTheirMeanPoints) {
    struct Case {
        float laterX;
        bool registered;
    };
    // Mean points at x = 0 and x = laterX + 1 (all key frames at the
    // identity), so the limit of 3 m is met exactly at laterX = 2.
    const std::vector<Case> cases = {{2.0f, true}, {2.0001f, false}, {-4.0f, true}, {-4.0001f, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.laterX);
        Chain chain(30);
        for (slam::KeyFrame &k : chain.map->keyFrames()) {
            k.pose = util::SE3d();
            if (k.previous) chain.map->odometryLink(k.previous->id, k.id).relativePose = util::SE3d();
            auto cloud = std::make_shared<util::PointCloud>();
            const float x = k.id > 20 ? c.laterX : -1.0f;
            cloud->positions = {{x, 0.0f, 0.0f}, {x + 2.0f, 0.0f, 0.0f}};
            k.pointCloud = cloud;
        }
        auto registration = chain.build();
        registration->apply(*chain.map);
        EXPECT_EQ(chain.icp.calls.size(), c.registered ? 1u : 0u);
    }
}

TEST(MultiwayRegistration, WeightsComeFromTheLaterFragmentsIncomingLinkElseTheEarlierOnes) {
    struct Case {
        std::string name;
        std::vector<std::pair<int, int>> removedLinks;
        // (earlier first id, later first id, weight)
        std::vector<std::tuple<int, int, float>> calls;
    };
    const std::vector<Case> cases = {
        {"all links", {}, {{1, 21, 21.0f}, {1, 31, 31.0f}, {11, 31, 31.0f}}},
        // Key frame 1 has no incoming link: the pair (1, 31) has no weights.
        {"no link into 31", {{30, 31}}, {{1, 21, 21.0f}, {11, 31, 11.0f}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Chain chain(40);
        for (const auto &link : c.removedLinks) chain.map->removeOdometryLink(link.first, link.second);
        auto registration = chain.build();
        registration->apply(*chain.map);
        std::vector<std::tuple<int, int, float>> seen;
        for (const ComputeCall &call : chain.icp.calls) {
            seen.emplace_back(call.earlierId, call.laterId, call.weights[0]);
            for (float w : call.weights) EXPECT_EQ(w, call.weights[0]);
        }
        EXPECT_EQ(seen, c.calls);
    }
}

TEST(MultiwayRegistration, AFragmentWithABrokenLinkHasNoCloudAndTakesPartInNoPair) {
    Chain chain(40);
    // Inside the third fragment (21..30).
    chain.map->removeOdometryLink(24, 25);
    auto registration = chain.build();
    registration->apply(*chain.map);
    EXPECT_EQ(chain.pairs(), (std::vector<std::tuple<int, int, std::size_t>>{{1, 31, 20}, {11, 31, 20}}));
}

TEST(MultiwayRegistration, AcceptedPairsBecomeScaledLoopClosuresOfAScratchPoseGraph) {
    struct Case {
        std::string name;
        bool absolutePosePriors;
        std::int32_t status;
        bool applied;
        std::vector<int> fixed;
    };
    const std::vector<Case> cases = {
        {"oldest key frame fixed", false, 0, true, {1}},
        {"no decrease still copies", false, 1, true, {1}},
        {"absolute pose priors hold the gauge", true, 0, true, {}},
        {"numerical failure", false, 2, false, {1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Chain chain(30);
        chain.parameters.slam.useAbsolutePosePrior = c.absolutePosePriors;
        chain.optimizer.status = c.status;
        chain.icp.weights.fill(2.0f);
        chain.map->addKeyFramePrior(5).kind = slam::KeyFramePrior::ODOMETRY_POSE;
        chain.map->addKeyFramePrior(6).kind = slam::KeyFramePrior::ABSOLUTE_POSE;
        std::vector<util::SE3d> before;
        for (const slam::KeyFrame &k : chain.map->keyFrames()) before.push_back(k.pose);

        auto registration = chain.build();
        EXPECT_EQ(registration->apply(*chain.map), c.applied);

        ASSERT_EQ(chain.optimizer.loopClosures.size(), 1u);
        const LoopClosureSeen &link = chain.optimizer.loopClosures[0];
        EXPECT_EQ(link.from, 21);
        EXPECT_EQ(link.to, 1);
        EXPECT_EQ(link.relativePose.translation(), chain.icp.pose.translation());
        // The odometry link 20 -> 21 holds a covariance of 21 everywhere; the
        // default scale of 3 triples the information, a third of the covariance.
        for (float w : link.weights) EXPECT_FLOAT_EQ(w, 7.0f);
        EXPECT_EQ(link.score, 1.0);
        EXPECT_EQ(chain.optimizer.fixedKeyFrames, c.fixed);
        // Relocalisation priors would anchor the gauge in the scratch map only.
        EXPECT_TRUE(chain.optimizer.keyFramesWithRelocalizedPrior.empty());
        EXPECT_NE(chain.map->keyFramePrior(5, slam::KeyFramePrior::ODOMETRY_POSE), nullptr);
        // Copying the optimised values brings the new loop closure along,
        // with both ids set.
        ASSERT_EQ(chain.map->hasLoopClosure(21, 1), c.applied);
        if (c.applied) {
            const slam::LoopClosureLink &stored = *chain.map->loopClosures(21).begin();
            EXPECT_EQ(stored.fromKeyFrameId, 21);
            EXPECT_EQ(stored.toKeyFrameId, 1);
        }

        int i = 0;
        for (const slam::KeyFrame &k : chain.map->keyFrames()) {
            SCOPED_TRACE(k.id);
            const bool moves = c.applied && !(k.id == 1 && !c.absolutePosePriors);
            const Eigen::Vector3d expected =
                before[i++].translation() + (moves ? chain.optimizer.shift : Eigen::Vector3d::Zero());
            EXPECT_LT((k.pose.translation() - expected).norm(), 1e-12);
        }
    }
}

TEST(MultiwayRegistration, RejectedPairsLeaveTheOptimiserAndTheMapAlone) {
    Chain chain(30);
    chain.icp.accepts = false;
    const util::SE3d before = chain.map->keyFrame(25, false).pose;
    auto registration = chain.build();
    EXPECT_FALSE(registration->apply(*chain.map));
    EXPECT_EQ(chain.icp.calls.size(), 1u);
    EXPECT_EQ(chain.optimizer.calls, 0);
    EXPECT_EQ(chain.map->keyFrame(25, false).pose.translation(), before.translation());
}

TEST(MultiwayRegistration, AFragmentSizeOfZeroIsRefusedWhenBuilt) {
    Chain chain(1);
    chain.parameters.slam.multiwaySegmentKeyFrames = 0;
    EXPECT_EQ(errorOf([&] { chain.build(); }),
              "Orvanta error: multiwaySegmentKeyFrames must be at least 1 for multiway registration.");
}

TEST(MultiwayRegistration, OnRealCloudsItMeasuresTheTrueRelativePoseAndRebuildsAGrowingFragment) {
    const test_clouds::Surfaces room = test_clouds::room(0.1f);
    const util::SE3d earlierTruth = chainPose(10.0, {2.0, 1.5, 1.0});
    const util::SE3d laterTruth = chainPose(25.0, {2.2, 1.4, 1.0});
    // The later fragment's odometry has drifted by 5 cm and 2 degrees.
    const util::SE3d laterEstimate = chainPose(2.0, {0.03, -0.04, 0.0}) * laterTruth;

    // Only each fragment's first key frame carries a cloud; the third
    // fragment's first one carries too few points to register at first.
    Chain chain(30);
    for (slam::KeyFrame &k : chain.map->keyFrames()) {
        const bool later = k.id > 20;
        k.pose = later ? laterEstimate : earlierTruth;
        if (k.previous) chain.map->odometryLink(k.previous->id, k.id).relativePose = util::SE3d();
        k.pointCloud = nullptr;
    }
    chain.map->keyFrame(1, false).pointCloud = test_clouds::cloudSeenFrom(room, earlierTruth);
    chain.map->keyFrame(21, false).pointCloud = test_clouds::cloudSeenFrom(test_clouds::room(1.0f), laterTruth);

    auto registration =
        slam::MultiwayRegistration::build(chain.parameters, std::make_unique<RecordingMapOptimizer>(chain.optimizer),
                                          [](const odometry::Parameters &parameters, slam::MapSearch &search) {
                                              return slam::ICP::build(parameters, search);
                                          });
    EXPECT_FALSE(registration->apply(*chain.map));

    // The fragment grows (21..35) and now holds the whole room: its cloud
    // must be built anew, not taken from the first call.
    for (int id = 31; id <= 35; ++id) {
        slam::KeyFrame &k = chain.add(id, laterEstimate);
        chain.map->odometryLink(id - 1, id).relativePose = util::SE3d();
        k.pointCloud = id == 31 ? test_clouds::cloudSeenFrom(room, laterTruth) : nullptr;
    }
    EXPECT_TRUE(registration->apply(*chain.map));
    ASSERT_EQ(chain.optimizer.loopClosures.size(), 1u);
    const LoopClosureSeen &link = chain.optimizer.loopClosures[0];
    const util::SE3d truth = earlierTruth.inverse() * laterTruth;
    EXPECT_EQ(link.from, 21);
    EXPECT_EQ(link.to, 1);
    EXPECT_LT((link.relativePose.translation() - truth.translation()).norm(), 0.005);
    EXPECT_LT(link.relativePose.rotation().angularDistance(truth.rotation()) * 180.0 / M_PI, 0.2);
}

} // namespace multiway_test
} // namespace
