// Recovering the VIO factor between two key frames of a map, checked against
// the factors it came from and a dense Schur complement of the same problem.

#include "aft/imu/imu_motion.h"
#include "aft/marginalisation/key_frame_factors.h"
#include "aft/marginalisation/vio_factor_recoverer.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/map/map_slice.h"
#include "support/recording_debug_publisher.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using key_frame_factors::preIntegrated;
using key_frame_factors::State;
using key_frame_factors::trueState;
using Recoverer = aft::mapCullingHelpers::VioFactorRecoverer;

// The map optimiser holds the first key frame of the copy to the odometry's
// tilt; weighed to nothing here, so that only the map's factors speak. The
// marginalisation damps the diagonal by a relative 1e-6, which the strong
// IMU terms' cancellation in the Schur complement turns into visible
// differences; a negligible damping lets the exact complement be the
// reference.
odometry::Parameters parametersWithScale(float w) {
    odometry::Parameters p = key_frame_factors::parametersWithoutTiltPrior();
    p.slam.vioFactorMarginalizationEpsilon = 1e-12f;
    p.slam.vioFactorTolerance = w;
    return p;
}

slam::MapSlice sliceOf(slam::Map &map, const std::vector<int> &keyFrames) {
    auto builder = slam::MapSlice::builder();
    builder->reset(map);
    for (int id : keyFrames) builder->addKeyFrame(id);
    slam::MapSlice slice;
    builder->build(slice);
    return slice;
}

// Key frames 1, 2, 3 on a known motion: a VIO factor from 1 to 2 and the
// pre-integrated IMU factor from 2 to 3.
struct ChainScene {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    State states[3] = {trueState(0.0), trueState(0.5), trueState(1.0)};
    slam::VioFactorPayload vio;
    solver::NonLinearRecoveredImuFactor imu = preIntegrated(0.5, 1.0);

    ChainScene() {
        std::mt19937 random(17);
        for (int k = 0; k < 3; ++k) {
            key_frame_factors::addKeyFrame(*map, k + 1, 0.5 * k, states[k]);
            states[k] = key_frame_factors::stateOf(*map, k + 1); // as stored
        }
        vio = key_frame_factors::randomVioFactor(states[0], states[1], random);
        map->setPreviousKeyFrame(2, 1);
        map->setPreviousKeyFrame(3, 2);
        map->addOdometryLink(1, 2) = slam::OdometryLink::fromVioFactor(vio);
        map->addOdometryLink(2, 3) = slam::OdometryLink::fromRecoveredImuFactor(imu);
    }
};

TEST(VioFactorRecoverer, MarginalisingTheMiddleKeyFrameMatchesTheDenseSchurComplement) {
    // w scales the VIO factors' uncertainty: the copy's factor counts 1/(4w)
    // as much, and the new factor is multiplied by 4w.
    for (float w : {0.25f, 0.5f, 0.1f}) {
        ChainScene scene;
        auto recoverer = Recoverer::build(parametersWithScale(w));
        slam::VioFactorPayload factor;
        ASSERT_TRUE(recoverer->recover(*scene.map, sliceOf(*scene.map, {1, 3, 2}), 1, 3, factor, nullptr, false)) << w;

        const double s = 4.0 * double(w);
        slam::VioFactorPayload scaled = scene.vio;
        for (double &x : scaled.sqrtInformation) x /= s;
        for (double &x : scaled.offset) x /= s;
        const key_frame_factors::Marginal expected = key_frame_factors::denseMarginal(
            {{0, 1, key_frame_factors::lineariseVioFactor(scaled, scene.states[0], scene.states[1])},
             {1, 2, key_frame_factors::linearise(scene.imu, 15, scene.states[1], scene.states[2])}},
            3, {2, 0});

        // The new factor over (newer, older), taken back by s.
        const key_frame_factors::Linearisation l =
            key_frame_factors::lineariseVioFactor(factor, scene.states[0], scene.states[2]);
        Eigen::MatrixXd j(26, 30);
        j << l.jacobian.rightCols<15>(), l.jacobian.leftCols<15>();
        j /= s;
        const Eigen::VectorXd e = l.residual / s;
        EXPECT_LT(key_frame_factors::relativeDifference(j.transpose() * j, expected.information), 1e-6) << w;
        EXPECT_LT(key_frame_factors::relativeDifference(j.transpose() * e, expected.gradient), 1e-6) << w;
    }
}

TEST(VioFactorRecoverer, RecoversTheVioFactorOfATwoKeyFrameMap) {
    std::mt19937 random(4);
    auto map = slam::Map::build();
    key_frame_factors::addKeyFrame(*map, 7, 1.0, key_frame_factors::randomState(random));
    key_frame_factors::addKeyFrame(*map, 9, 2.0, key_frame_factors::randomState(random));
    const slam::VioFactorPayload original = key_frame_factors::randomVioFactor(
        key_frame_factors::stateOf(*map, 7), key_frame_factors::stateOf(*map, 9), random);
    map->setPreviousKeyFrame(9, 7);
    map->addOdometryLink(7, 9) = slam::OdometryLink::fromVioFactor(original);

    for (float w : {0.25f, 2.0f}) {
        auto recoverer = Recoverer::build(parametersWithScale(w));
        slam::VioFactorPayload factor;
        util::SE3d pose;
        ASSERT_TRUE(recoverer->recover(*map, sliceOf(*map, {9, 7}), 7, 9, factor, &pose, false));
        EXPECT_EQ(factor.relativeRotation, original.relativeRotation);
        EXPECT_EQ(factor.gravityBasis, original.gravityBasis);
        const Eigen::Map<const Eigen::VectorXd> r(factor.sqrtInformation.data(), 676),
            rOriginal(original.sqrtInformation.data(), 676);
        const Eigen::Map<const Eigen::VectorXd> v(factor.offset.data(), 26), vOriginal(original.offset.data(), 26);
        EXPECT_LT(key_frame_factors::relativeDifference(r, rOriginal), 1e-6) << w;
        EXPECT_LT(key_frame_factors::relativeDifference(v, vOriginal), 1e-6) << w;
        EXPECT_EQ(pose.matrix(), map->keyFrame(9, false).pose.matrix());
    }
}

TEST(VioFactorRecoverer, LeavesTheCallersMapAsItWas) {
    ChainScene scene;
    const slam::OdometryLink before = scene.map->odometryLink(1, 2);
    auto recoverer = Recoverer::build(parametersWithScale(0.5f));
    slam::VioFactorPayload factor;
    util::SE3d pose;
    ASSERT_TRUE(recoverer->recover(*scene.map, sliceOf(*scene.map, {1, 3, 2}), 1, 3, factor, &pose, true));
    EXPECT_EQ(scene.map->odometryLink(1, 2).vioFactor.sqrtInformation, before.vioFactor.sqrtInformation);
    EXPECT_EQ(scene.map->odometryLink(1, 2).vioFactor.offset, before.vioFactor.offset);
    for (int k = 0; k < 3; ++k) {
        const State now = key_frame_factors::stateOf(*scene.map, k + 1);
        EXPECT_EQ(now.position, scene.states[k].position) << k;
        EXPECT_EQ(now.orientation, scene.states[k].orientation) << k;
        EXPECT_EQ(now.speedBias, scene.states[k].speedBias) << k;
    }
    // The optimisation moved the copy's newer key frame, which the pose
    // output reports.
    EXPECT_NE(pose.matrix(), scene.map->keyFrame(3, false).pose.matrix());
}

TEST(VioFactorRecoverer, AKeyFrameMissingFromTheSliceIsAnError) {
    ChainScene scene;
    auto recoverer = Recoverer::build(parametersWithScale(0.25f));
    slam::VioFactorPayload factor;
    EXPECT_THROW(recoverer->recover(*scene.map, sliceOf(*scene.map, {1, 2}), 1, 3, factor, nullptr, false),
                 std::out_of_range);
}

TEST(VioFactorRecoverer, PublishesItsCopyOnlyAfterARecovery) {
    ChainScene scene;
    auto recoverer = Recoverer::build(parametersWithScale(0.25f));
    test::RecordingDebugPublisher publisher;
    recoverer->publishDebug(publisher);
    EXPECT_EQ(publisher.mapViewCalls, 0);

    scene.map->addMapPoint(5).position = Eigen::Vector3d(1, 2, 3);
    auto builder = slam::MapSlice::builder();
    builder->reset(*scene.map).addKeyFrame(1).addKeyFrame(3).addKeyFrame(2);
    slam::MapSlice::Builder::MapPointFilter fixed;
    fixed.fixed = true;
    builder->addMapPoints(fixed);
    slam::MapSlice slice;
    builder->build(slice);
    slam::VioFactorPayload factor;
    ASSERT_TRUE(recoverer->recover(*scene.map, slice, 1, 3, factor, nullptr, false));
    recoverer->publishDebug(publisher);
    ASSERT_EQ(publisher.keyFrames.size(), 3u);
    const std::uint32_t flags[3] = {256 | 64, 256, 256 | 64};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(publisher.keyFrames[k].id, k + 1 - 100000);
        EXPECT_EQ(publisher.keyFrames[k].time, 0.5 * k);
        EXPECT_EQ(publisher.keyFrames[k].flags, flags[k]) << k;
        EXPECT_EQ(publisher.keyFrames[k].pose, scene.map->keyFrame(k + 1, false).pose.matrix());
    }
    ASSERT_EQ(publisher.mapPoints.size(), 1u);
    EXPECT_EQ(publisher.mapPoints[0], std::make_pair(5, std::uint32_t(1024)));
}

} // namespace
