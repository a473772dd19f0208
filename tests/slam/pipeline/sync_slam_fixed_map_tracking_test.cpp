// A session over a fixed map with the engine's own optimisers, fed by an
// odometry that drifts a set amount per frame: the key frames it tracks stay
// on the map's ground truth and do not fall further behind as the drift grows.

#include "slam/map/map_file.h"

#include "slam/pipeline/pipeline_walk.h"
#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

class FixedMapTrackingOnWalk : public test::PipelineOnWalk {
protected:
    void SetUp() override {
        test::PipelineOnWalk::SetUp();
        if (HasFatalFailure()) return;
        saveWalkMap(folder.file("map.bin"), {0, 6, 12, 18, 24, 30, 36, 42});
    }

    // A later session's input whose odometry has drifted `drift` per frame
    // since `first`, and whose links own to that much uncertainty.
    slam::Slam::Input driftingInput(std::size_t index, std::size_t previous, std::size_t first,
                                    const Eigen::Vector3d &drift) const {
        slam::Slam::Input input = test::driftedWalkInput(*walk, index, previous, 10.0, util::SE3d());
        const double variance = std::max(drift.squaredNorm(), 1e-6);
        for (slam::Slam::Input::PoseTrailEntry &entry : input.poseTrail) {
            if (!entry.linkUncertainty.isZero())
                entry.linkUncertainty.rightCols<3>() = variance * Eigen::Matrix3d::Identity();
            const double frames = static_cast<double>(entry.frameNumber - walk->frames[first].number);
            Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
            shift.block<3, 1>(0, 3) = -drift * frames;
            entry.cameraPose = entry.cameraPose * shift;
        }
        return input;
    }

    ScratchFolder folder;
};

TEST_F(FixedMapTrackingOnWalk, TrackedKeyFramesStayOnTheMapWhileTheOdometryDrifts) {
    odometry::Parameters p = parameters();
    p.slam.mapLoadPath = folder.file("map.bin");
    p.slam.fixedMap = true;
    const std::size_t first = 8;
    auto pipeline =
        std::make_unique<slam::SyncSlamImpl>(p, test::walkInput(*walk, first, first), false, nullptr, engineParts());
    // About 3 mm a frame: 7 mm between key frames, 11 cm by the last.
    const Eigen::Vector3d drift(0.003, -0.0015, 0.0);
    slam::Slam::Result result;
    std::size_t previous = first;
    std::size_t tracked = 0;
    for (std::size_t index = first; index <= 42; index += 2) {
        pipeline->step(driftingInput(index, previous, first, drift), result);
        previous = index;
        if (!result.status) continue;
        ++tracked;
        // The map's points place every key frame; what drift the odometry
        // link brings may not add up from one key frame to the next.
        EXPECT_LT(test::poseError(result.poses[0].worldToCamera, *walk, index).metres, 0.01) << index;
    }
    EXPECT_GE(tracked, 15u);
}

} // namespace
