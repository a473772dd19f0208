// The loop correction's drift measure on chains whose odometry links carry
// no pose covariance, as the sliding window's SLAM map links its key frames
// (IMU and VIO factors): the drift then grows with the distance travelled.

#include "optimization_fixtures.h"
#include "slam/optimization/loop_correction_check.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using namespace optimizationtest;

// Key frames 1..n one metre apart along x; link k is (k - 1, k).
struct WindowChain {
    std::unique_ptr<slam::Map> map = slam::Map::build();

    explicit WindowChain(const std::vector<std::int32_t> &linkKinds) {
        addKeyFrame(*map, 1, util::SE3d());
        for (std::size_t i = 0; i < linkKinds.size(); ++i) {
            const int id = int(i) + 2;
            addKeyFrame(*map, id, poseAt({double(i + 1), 0, 0}, {0, 0, 0}));
            map->setPreviousKeyFrame(id, id - 1);
            slam::OdometryLink &link = map->addOdometryLink(id - 1, id);
            if (linkKinds[i] == slam::OdometryLink::RELATIVE_POSE) {
                // 1 cm along x, nothing else uncertain.
                slam::LinkWeights weights{};
                weights[9] = 1e-4f;
                link = slam::OdometryLink::fromRelativePose(poseAt({-1, 0, 0}, {0, 0, 0}), weights.data());
            } else {
                link.kind = linkKinds[i];
            }
        }
    }

    // The loop from the newest key frame back to key frame 1 moves each
    // key frame of `moves` by its offset.
    slam::LoopCorrection measure(const std::map<int, Eigen::Vector3d> &moves, const slam::DriftBounds &bounds) const {
        const slam::KeyFrame &newest = *map->keyFramesReversed().begin();
        return slam::measureLoopCorrection(*map, newest, 1, bounds, [&](int id, Eigen::Vector3d &position) {
            const auto found = moves.find(id);
            if (found == moves.end()) return false;
            position = map->keyFrame(id, false).pose.translation() + found->second;
            return true;
        });
    }
};

constexpr std::int32_t POSE = slam::OdometryLink::RELATIVE_POSE;
constexpr std::int32_t IMU = slam::OdometryLink::RECOVERED_IMU_FACTOR;
constexpr std::int32_t VIO = slam::OdometryLink::VIO_FACTOR;

TEST(LoopCorrectionCheck, FactorLinksDriftWithTheDistanceTravelled) {
    struct Case {
        std::string name;
        std::vector<std::int32_t> links;
        std::map<int, Eigen::Vector3d> moves;
        double perMetre;
        int keyFrameId;
        double sigmas;
    };
    const std::vector<Case> cases = {
        // Ten metres at 0.5 % and a 5 cm floor: 10 cm of drift.
        {"a right loop", std::vector<std::int32_t>(10, IMU), {{11, {0.03, 0.04, 0}}}, 0.005, 11, 0.5},
        {"a wrong loop", std::vector<std::int32_t>(10, IMU), {{11, {0.8, 0, 0}}}, 0.005, 11, 8.0},
        // Key frame 6 is five metres from the loop's key frame: 7.5 cm.
        {"the worst key frame is reported",
         std::vector<std::int32_t>(10, VIO),
         {{11, {0.1, 0, 0}}, {6, {0, 0.3, 0}}},
         0.005,
         6,
         4.0},
        // 1 cm of covariance over the pose link, 4.5 cm travelled over the others.
        {"mixed links", {POSE, IMU, VIO, IMU, VIO, IMU, VIO, IMU, VIO, IMU}, {{11, {0, 0, 0.525}}}, 0.005, 11, 5.0},
        {"no rate leaves factor links unmeasured",
         std::vector<std::int32_t>(10, IMU),
         {{11, {0.8, 0, 0}}},
         0.0,
         -1,
         0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const WindowChain chain(c.links);
        slam::DriftBounds bounds;
        bounds.floorMetres = 0.05;
        bounds.perMetre = c.perMetre;
        const slam::LoopCorrection correction = chain.measure(c.moves, bounds);
        EXPECT_EQ(correction.keyFrameId, c.keyFrameId);
        EXPECT_NEAR(correction.largestSigmas, c.sigmas, 1e-6);
    }
}

} // namespace
