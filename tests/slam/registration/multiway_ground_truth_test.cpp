// Multi-way registration with the engine's own registration and map
// optimiser on a ground-truth map: key frames on a circle in a room, each
// carrying the room as it sees it, with one odometry link wrong by 5 cm and
// 2 degrees of yaw. Registering the fragments finds the error and the pose
// graph puts the key frames after that link back in place.

#include "slam/registration/multiway_registration.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/optimization/map_optimizer.h"
#include "slam/pointmatch/synthetic_clouds.h"
#include "slam/registration/icp.h"
#include "util/sensors/point_cloud.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {
namespace multiway_truth {

constexpr int KEY_FRAMES = 40;
constexpr int BROKEN_LINK_TO = 21;

util::SE3d truePose(int id) {
    const double angle = 2.0 * M_PI * id / 60.0;
    const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()));
    return util::SE3d::fromTranslationQuaternion(
        Eigen::Vector3d(2.0 + 0.8 * std::cos(angle), 1.5 + 0.6 * std::sin(angle), 1.0), q);
}

// The world error of every key frame from the broken link on.
util::SE3d drift() {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(2.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ()));
    const util::SE3d pivot =
        util::SE3d::fromTranslationQuaternion(truePose(BROKEN_LINK_TO).translation(), Eigen::Quaterniond::Identity());
    return util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(0.03, -0.04, 0.0), Eigen::Quaterniond::Identity()) *
           pivot * util::SE3d::fromTranslationQuaternion(Eigen::Vector3d::Zero(), q) * pivot.inverse();
}

slam::LinkWeights identityWeights() {
    slam::LinkWeights weights{};
    for (int k : {0, 4, 8, 9, 13, 17}) weights[k] = 100.0f;
    return weights;
}

struct Errors {
    double translation = 0.0;
    double degrees = 0.0;
};

Errors largestError(const slam::Map &map, int firstId, int lastId) {
    Errors errors;
    for (int id = firstId; id <= lastId; ++id) {
        const util::SE3d &estimate = map.keyFrame(id, false).pose;
        const util::SE3d truth = truePose(id);
        errors.translation = std::max(errors.translation, (estimate.translation() - truth.translation()).norm());
        errors.degrees = std::max(errors.degrees, estimate.rotation().angularDistance(truth.rotation()) * 180.0 / M_PI);
    }
    return errors;
}

TEST(MultiwayRegistrationOnGroundTruth, RegisteredFragmentsTakeOutAWrongOdometryLink) {
    const test_clouds::Surfaces room = test_clouds::room(0.2f);
    auto map = slam::Map::build();
    for (int id = 1; id <= KEY_FRAMES; ++id) {
        slam::KeyFrame &k = map->addKeyFrame(id);
        k.pose = id >= BROKEN_LINK_TO ? drift() * truePose(id) : truePose(id);
        k.odometryPose = k.pose;
        k.pointCloud = test_clouds::cloudSeenFrom(room, truePose(id));
        if (slam::KeyFrame *previous = map->findKeyFrame(id - 1, false)) {
            k.previous = previous;
            slam::OdometryLink &link = map->addOdometryLink(previous->id, id);
            link.kind = slam::OdometryLink::RELATIVE_POSE;
            link.relativePose = k.pose.inverse() * previous->pose;
            link.weights = identityWeights();
        }
    }
    const Errors before = largestError(*map, BROKEN_LINK_TO, KEY_FRAMES);
    ASSERT_GT(before.translation, 0.04);

    odometry::Parameters parameters;
    auto registration = slam::MultiwayRegistration::build(
        parameters, slam::MapOptimizer::build(parameters, 0),
        [](const odometry::Parameters &p, slam::MapSearch &search) { return slam::ICP::build(p, search); });
    ASSERT_TRUE(registration->apply(*map));

    // The loop closures hold the key frames after the broken link (kf 1
    // fixed); the pose graph, which cannot tell the broken link from the
    // good ones, spreads what is left over the chain before it.
    const Errors after = largestError(*map, BROKEN_LINK_TO, KEY_FRAMES);
    EXPECT_LT(after.translation, 0.005);
    EXPECT_LT(after.degrees, 0.2);
    const Errors whole = largestError(*map, 1, KEY_FRAMES);
    EXPECT_LT(whole.translation, 0.7 * before.translation);
    for (const auto &pair : std::vector<std::pair<int, int>>{{1, 21}, {1, 31}, {11, 31}}) {
        SCOPED_TRACE(testing::Message() << pair.first << " " << pair.second);
        const util::SE3d relative =
            map->keyFrame(pair.first, false).pose.inverse() * map->keyFrame(pair.second, false).pose;
        const util::SE3d truth = truePose(pair.first).inverse() * truePose(pair.second);
        EXPECT_LT((relative.translation() - truth.translation()).norm(), 0.005);
        EXPECT_LT(relative.rotation().angularDistance(truth.rotation()) * 180.0 / M_PI, 0.2);
    }
    EXPECT_EQ(map->keyFrame(1, false).pose.translation(), truePose(1).translation());
    EXPECT_TRUE(map->hasLoopClosure(21, 1));
    EXPECT_TRUE(map->hasLoopClosure(31, 1));
    EXPECT_TRUE(map->hasLoopClosure(31, 11));
}

} // namespace multiway_truth
} // namespace
