// The SLAM side's scheduled local adjustment over the real optimisers, on
// exact data: key frames at the true states of a known motion, joined by the
// motion's pre-integrated IMU readings and seeing map points at their exact
// projections. Merging, condensing segments into recovered factors and
// adjusting must leave every key frame where it is.

#include "../imu/imu_motion.h"
#include "aft/exchange/slam_to_vio_response.h"
#include "aft/exchange/vio_to_slam_message.h"
#include "aft/slamside/slam_side_scenes.h"
#include "aft/slamside/slam_side_step.h"
#include "aft/window/sliding_window_part_doubles.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/map/map_slice.h"
#include "slam/optimization/bundle_adjuster.h"
#include "slam/optimization/loop_closure_optimizer.h"
#include "slam/optimization/pose_optimizer.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using namespace slam_side_scenes;

// Points overhead, where the upward-looking camera of every key frame sees them.
std::vector<Eigen::Vector3d> overheadPoints() {
    std::mt19937 engine(5);
    std::uniform_real_distribution<double> side(-3.0, 3.0), up(4.0, 6.0);
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < 40; ++i) points.emplace_back(side(engine), side(engine), up(engine));
    return points;
}

// The message of frames first..last (sharing the newest), every key frame
// seeing every point exactly.
void fillExactMessage(aft::VioToSlamMessage &message, int first, int last, std::uint64_t number, double rate) {
    std::unique_ptr<slam::Map> chain = circleChain(first, last, true, rate);
    key_frame_factors::addNormalizedCamera(*chain);
    const std::vector<Eigen::Vector3d> points = overheadPoints();
    for (std::size_t i = 0; i < points.size(); ++i) {
        const int id = int(i) + 1;
        chain->addMapPoint(id).position = points[i];
        for (const slam::KeyFrame &k : chain->keyFrames()) {
            const Eigen::Vector3d c = k.pose.inverse() * points[i];
            chain->addObservation(k.id, id).measurements.push_back({0, float(c.x() / c.z()), float(c.y() / c.z())});
        }
    }
    slam::MapSlice slice;
    slice.fillFromMap(*chain, nullptr);
    slice.copyInto(*chain, message.mapForFill());
    message.sharedVariables = {{slam::VariableId::KEY_FRAME, idOfFrame(last)}};
    message.number = number;
    message.appliedAnswer = number - 1;
}

TEST(SyncSlamStepExact, ScheduledAdjustmentsLeaveExactKeyFramesInPlace) {
    // The IMU factors are pre-integrated at 2 kHz: the first-order steps of
    // the pre-integration leave the true states about 0.4 mm and 7e-5 rad
    // off the factors' optimum (a tenth of that at 20 kHz, ten times at
    // 200 Hz); a fault in what SLAM adds shows far above that.
    constexpr double IMU_RATE = 2000;
    odometry::Parameters parameters;
    parameters.core.gravity = imu_motion::GRAVITY;
    parameters.slam.useLocalBa = true;
    window_doubles::PartCalls window;
    aft::SlamSideParts parts;
    parts.slam.buildBundleAdjuster = [](const odometry::Parameters &p) { return slam::BundleAdjuster::build(p); };
    parts.slam.buildPoseOptimizer = [](const odometry::Parameters &p) { return slam::PoseOptimizer::build(p); };
    parts.slam.buildLoopClosureOptimizer = [](slam::Deduplicator &deduplicator, const odometry::Parameters &p,
                                              slam::DebugPublisher *publisher) {
        return slam::LoopClosureOptimizer::build(deduplicator, p, publisher);
    };
    parts.slidingWindow = window.parts();
    // Neither the redundancy pass nor the count bound runs here.
    parts.removalMethods.buildFactorMerger = [](const odometry::Parameters &) {
        return [](slam::Map &, int, int, int) { return false; };
    };
    std::unique_ptr<aft::SyncSlam> step = aft::buildSyncSlam(parameters, nullptr, parts);
    aft::VioToSlamMessage message;
    aft::SlamToVioResponse response;
    // From the second exchange on, the culling condenses the older frames
    // into segments joined by recovered factors, which the adjustments hold.
    for (int exchange = 0; exchange < 4; ++exchange) {
        SCOPED_TRACE(exchange);
        const int newest = 8 * exchange + 8;
        fillExactMessage(message, 8 * exchange, newest, std::uint64_t(exchange) + 1, IMU_RATE);
        step->step(message, response);
        ASSERT_FALSE(response.failed);
        ASSERT_TRUE(response.map);
        // An adjustment always moves the newest key frame a little: it goes back.
        ASSERT_TRUE(response.map->findKeyFrame(idOfFrame(newest), false));
        for (const slam::KeyFrame &k : response.map->keyFrames()) {
            const key_frame_factors::State truth = key_frame_factors::trueState(k.frameNumber * FRAME_SECONDS);
            EXPECT_LT((k.pose.translation() - truth.position).norm(), 1e-3) << k.frameNumber;
            EXPECT_LT(k.pose.rotation().angularDistance(Eigen::Quaterniond(truth.orientation)), 1.5e-4)
                << k.frameNumber;
        }
    }
}

} // namespace
