// The classic pipeline's step with the engine's own optimisers instead of
// doubles: the map optimisation chosen by the step runs and keeps (or makes)
// a map that agrees with the ground truth of the generated walk.

#include "slam/pipeline/pipeline_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using test::walkInput;

class SlamStepWithOptimisers : public test::PipelineOnWalk {
protected:
    // The odometry's poses drift: each input's world is moved by `drift`
    // times its index, and its links own to that much uncertainty per frame.
    slam::Slam::Input driftedInput(std::size_t index, std::size_t previous, const Eigen::Vector3d &drift) {
        slam::Slam::Input input = walkInput(*walk, index, previous, &trackedPoints());
        const double variance = std::max(drift.squaredNorm(), 1e-6);
        for (slam::Slam::Input::PoseTrailEntry &entry : input.poseTrail) {
            if (!entry.linkUncertainty.isZero())
                entry.linkUncertainty.rightCols<3>() = variance * Eigen::Matrix3d::Identity();
            const std::size_t at = static_cast<std::size_t>(entry.frameNumber - walk->frames[0].number);
            Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
            shift.block<3, 1>(0, 3) = -drift * static_cast<double>(at);
            entry.cameraPose = entry.cameraPose * shift;
        }
        return input;
    }

    struct Errors {
        double largest = 0.0;
        double sum = 0.0;
    };

    // Key-frame position errors against the ground truth, by frame number.
    Errors keyFrameErrors(const slam::Map &map) const {
        Errors errors;
        for (const slam::KeyFrame &keyFrame : map.keyFrames()) {
            const std::size_t index = static_cast<std::size_t>(keyFrame.frameNumber - walk->frames[0].number);
            const Eigen::Vector3d truth = test::walkCameraToWorld(*walk, index).block<3, 1>(0, 3);
            const double error = (keyFrame.pose.translation() - truth).norm();
            errors.largest = std::max(errors.largest, error);
            errors.sum += error;
        }
        return errors;
    }

    void run(slam::SyncSlamImpl &pipeline, const Eigen::Vector3d &drift, bool &numericalError) {
        const std::vector<std::size_t> indices = {0, 9, 18, 27, 36, 45};
        std::size_t previous = 0;
        slam::Slam::Result result;
        numericalError = false;
        for (std::size_t index : indices) {
            pipeline.step(driftedInput(index, previous, drift), result);
            numericalError = numericalError || result.numericalError;
            previous = index;
        }
    }
};

TEST_F(SlamStepWithOptimisers, LocalBundleAdjustmentKeepsATrueMapTrue) {
    odometry::Parameters p = parameters();
    p.slam.useLocalBa = true;
    auto pipeline = std::make_unique<slam::SyncSlamImpl>(p, walkInput(*walk, 0, 0), false, nullptr, engineParts());
    bool numericalError = true;
    run(*pipeline, Eigen::Vector3d::Zero(), numericalError);
    EXPECT_FALSE(numericalError);
    ASSERT_GE(pipeline->slamMap().keyFrameCount(), 5u);
    EXPECT_LT(keyFrameErrors(pipeline->slamMap()).largest, 0.01);
}

TEST_F(SlamStepWithOptimisers, LocalBundleAdjustmentTakesOutPartOfTheOdometryDrift) {
    // 1 cm of drift per frame: 45 cm at the last key frame.
    const Eigen::Vector3d drift(0.01, 0.0, 0.0);
    odometry::Parameters p = parameters();
    auto withoutAdjustment =
        std::make_unique<slam::SyncSlamImpl>(p, walkInput(*walk, 0, 0), false, nullptr, engineParts());
    p.slam.useLocalBa = true;
    auto withAdjustment =
        std::make_unique<slam::SyncSlamImpl>(p, walkInput(*walk, 0, 0), false, nullptr, engineParts());
    bool numericalError = true;
    run(*withoutAdjustment, drift, numericalError);
    run(*withAdjustment, drift, numericalError);
    EXPECT_FALSE(numericalError);
    const Errors before = keyFrameErrors(withoutAdjustment->slamMap());
    const Errors after = keyFrameErrors(withAdjustment->slamMap());
    std::printf("key-frame position error, sum over key frames: %.4f m without, %.4f m with local adjustment\n",
                before.sum, after.sum);
    EXPECT_LT(after.sum, 0.5 * before.sum);
}

} // namespace
