// Nothing a window sees tells its heading about the vertical: not the IMU,
// not the tracks, and so not the marginal prior its removals leave. Before
// the first prior the window's adjustment holds its oldest key frame's
// position and heading; once a prior stands in for the past it still holds
// the position, and must go on holding the heading. Left free, the heading
// is a flat direction of the adjustment: its normal equations are singular
// there, and each solve turns the whole window along it as far as rounding
// and the prior's linearisation point carry it, the further the more
// iterations run (tens of degrees over a 40 s mono walk).

#include "../imu/imu_motion.h"
#include "aft/window/sync_vio_settings.h"
#include "slam/map/map_slice.h"
#include "slam/optimization/map_optimizer.h"
#include "stereo_window_scene.h"

#include <gtest/gtest.h>

#include <Eigen/SVD>

#include <memory>
#include <vector>

namespace {

using namespace stereo_window;

// A window of six key frames over a circle walk on exact readings and
// tracks, culled as a window without SLAM culls it (merging inside,
// marginalising its oldest), adjusted after each key frame.
struct MarginalisedWindow {
    MarginalisedWindow() : parameters(marginalisingWindowParameters()), window(parameters) {
        culling = aft::VioMapCulling::build(parameters, nullptr, windowOnlyRemovalMethods());
    }

    void run(int keyFrames) {
        makeKeyFrames(window, rig, motion, points, keyFrames, [&] { window.cullAndAdjust(*culling); });
    }

    odometry::Parameters parameters;
    StereoWindowRun window;
    std::unique_ptr<aft::VioMapCulling> culling;
    StereoRig rig{0.12};
    const imu_motion::CircleMotion motion;
    const std::vector<Eigen::Vector3d> points = cylinderPoints(7, 300);
};

// The slice the window's own adjustment states: every key frame free, their
// map points seen twice or more, the oldest key frame the reference.
slam::MapSlice windowSlice(slam::Map &map) {
    const std::unique_ptr<slam::MapSlice::Builder> builder = slam::MapSlice::builder();
    builder->reset(map).addFixedCameras();
    int oldest = -1;
    for (const slam::KeyFrame &k : map.keyFramesReversed()) {
        builder->addKeyFrame(k.id).addMapPointsOfKeyFrame(k.id);
        oldest = k.id;
    }
    builder->pruneMapPoints(2);
    slam::MapSlice slice;
    builder->build(slice);
    slice.gaugeKeyFrameId = oldest;
    slice.inertialGauge = false;
    return slice;
}

TEST(WindowHeading, TheAdjustmentOfAWindowWithAMarginalPriorHasNoFlatDirection) {
    MarginalisedWindow run;
    run.run(20);
    slam::Map &map = *run.window.map;
    ASSERT_TRUE(map.hasDensePrior());

    const std::unique_ptr<slam::MapOptimizer> optimizer =
        slam::MapOptimizer::build(aft::vioSideParameters(run.parameters), 0);
    Eigen::MatrixXd jacobian;
    optimizer->evaluateJacobian(map, windowSlice(map), &jacobian, nullptr, nullptr, nullptr);
    ASSERT_GT(jacobian.cols(), 0);
    // Columns scaled to unit length, so that the stiffest terms do not hide
    // a direction nothing weighs.
    const Eigen::VectorXd norms = jacobian.colwise().norm().transpose();
    ASSERT_GT(norms.minCoeff(), 0.0);
    const Eigen::MatrixXd scaled = jacobian * norms.cwiseInverse().asDiagonal();
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(scaled);
    const Eigen::VectorXd &values = svd.singularValues();
    EXPECT_GT(values(values.size() - 1) / values(0), 1e-8)
        << "smallest " << values(values.size() - 1) << " largest " << values(0);
}

} // namespace
