/*
 * Hands lists of arrived sweeps, a keeping setting and a pose trail to keepLidarSweeps, then
 * compares the times left in the kept list. That list belongs to the caller and is carried from
 * call to call, so a call both adds new sweeps and prunes older ones. MovingTrail supplies known
 * trail times, while UnaskedTrail fails the test when it is queried.
 */
#include "odometry/pointcloud/lidar_sweep_keeping.h"

#include "lidar_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using odometry::LidarSampleList;
using odometry::LidarSweepKeeping;

struct Arrival {
    int kind;
    double time;
};

std::vector<std::shared_ptr<util::LidarSample>> sweepsArriving(const std::vector<Arrival> &list) {
    std::vector<std::shared_ptr<util::LidarSample>> out;
    for (const Arrival &a : list)
        out.push_back(std::make_shared<util::LidarSample>(lidar_test::sweep(a.kind, a.time, {})));
    return out;
}

std::vector<double> keptTimes(const LidarSampleList &kept) {
    std::vector<double> out;
    for (const auto &sweep : kept) out.push_back(sweep->time);
    return out;
}

struct KeepingCase {
    std::string name;
    std::vector<Arrival> arrived;
    // The first value is the kind to keep, with -1 for every kind; the second says whether the
    // current pose time is the lower bound while the trail is empty.
    LidarSweepKeeping keeping;
    // MovingTrail(oldest, current): trail poses at whole seconds oldest ..
    // current - 1, the current pose at `current`.
    int trailOldest, trailCurrent;
    std::vector<double> kept;
};

TEST(LidarSweepKeepingTest, KeepsTheChosenLidarsSweepsThatTheTrailCovers) {
    // MovingTrail(2, 5) has size 3 and times 4, 3 and 2 at indices 0 to 2, so 1.99 falls out. With
    // (5, 5) the size is 0 and index -1, the current pose, gives 5.
    const std::vector<KeepingCase> cases = {
        {"one kind", {{1, 3.0}, {2, 3.5}, {1, 4.0}}, {1, false}, 2, 5, {3.0, 4.0}},
        {"every kind", {{1, 3.0}, {2, 3.5}, {1, 4.0}}, {-1, false}, 2, 5, {3.0, 3.5, 4.0}},
        // The oldest trail pose is at 2 s: a sweep of that time stays.
        {"older than the trail", {{0, 1.0}, {0, 1.99}, {0, 2.0}, {0, 3.0}}, {-1, false}, 2, 5, {2.0, 3.0}},
        {"empty trail, unbounded", {{0, 1.0}, {0, 5.0}, {0, 6.0}}, {-1, false}, 5, 5, {1.0, 5.0, 6.0}},
        // The current pose is at 5 s.
        {"empty trail, current pose bounds", {{0, 1.0}, {0, 5.0}, {0, 6.0}}, {-1, true}, 5, 5, {5.0, 6.0}},
        {"a trail bounds either way", {{0, 1.0}, {0, 3.0}}, {-1, true}, 2, 5, {3.0}},
    };
    for (const KeepingCase &c : cases) {
        SCOPED_TRACE(c.name);
        LidarSampleList kept;
        odometry::keepLidarSweeps(kept, sweepsArriving(c.arrived), c.keeping,
                                  lidar_test::MovingTrail(c.trailOldest, c.trailCurrent));
        EXPECT_EQ(keptTimes(kept), c.kept);
    }
}

TEST(LidarSweepKeepingTest, KeepsTheNewestSweepsUpToTheLimitAcrossCalls) {
    const lidar_test::MovingTrail trail(0, 40);
    LidarSampleList kept;
    std::vector<Arrival> first, second;
    for (int i = 0; i < 10; ++i) first.push_back({0, double(i)});
    for (int i = 10; i < 20; ++i) second.push_back({0, double(i)});
    // Twenty sweeps go in over two calls, so the limit has to drop from the front across both, and
    // the oldest one left has time 20 minus the limit.
    odometry::keepLidarSweeps(kept, sweepsArriving(first), {}, trail);
    odometry::keepLidarSweeps(kept, sweepsArriving(second), {}, trail);
    ASSERT_EQ(kept.size(), odometry::KEPT_LIDAR_SWEEPS);
    EXPECT_EQ(kept.front()->time, 20.0 - double(odometry::KEPT_LIDAR_SWEEPS));
    EXPECT_EQ(kept.back()->time, 19.0);

    // Once the trail has moved on, the sweeps it no longer covers go, the
    // ones kept before included.
    odometry::keepLidarSweeps(kept, {}, {}, lidar_test::MovingTrail(17, 40));
    EXPECT_EQ(keptTimes(kept), (std::vector<double>{17.0, 18.0, 19.0}));
}

// A filter that has no pose yet cannot tell its current time.
class UnaskedTrail : public odometry::PoseTrailView {
public:
    int poseTrailSize() const override { return asked(); }
    Eigen::Vector3d posePosition(int) const override { return Eigen::Vector3d::Constant(asked()); }
    Eigen::Vector4d poseOrientation(int) const override { return Eigen::Vector4d::Constant(asked()); }
    double poseTime(int) const override { return asked(); }

private:
    static int asked() {
        // ADD_FAILURE records the failure and lets the function go on to return a value, which
        // FAIL cannot do in a non-void function.
        ADD_FAILURE() << "the trail was asked while no sweep is kept";
        return 0;
    }
};

TEST(LidarSweepKeepingTest, AsksNothingOfTheTrailWhileNoSweepIsKept) {
    LidarSampleList kept;
    // The null entry is skipped and the kind 2 sweep does not match kind 1, so nothing is kept,
    // although the setting asks for the current pose as bound.
    const std::vector<std::shared_ptr<util::LidarSample>> arrived = {nullptr, sweepsArriving({{2, 1.0}})[0]};
    odometry::keepLidarSweeps(kept, arrived, {1, true}, UnaskedTrail());
    EXPECT_TRUE(kept.empty());
}

} // namespace
