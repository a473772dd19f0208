/*
 * Checks how two adapters answer questions about poses, times and track positions: one reads a
 * filter and a track store, the other is handed outputs and poses directly. The filter tests share
 * a scene that writes the filter state first and then two store entries, older first, so pose
 * index 0 means the previous pose and -1 the current one. Track positions from the filter adapter
 * depend on camera poses, so updateCameraPoses has to run before trackPosition can succeed. The
 * other adapter starts with nothing to predict from and gains a trail only once setCurrentPose is
 * called after an output.
 */
#include "odometry/records/vio_adapter.h"

#include "odometry/filter/ekf.h"
#include "odometry/records/pose_trail_tracks.h"
#include "parameters/parameters.h"
#include "support/test_frame.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using odometry::PoseTrailTracks;

Eigen::Vector3d translation(const Eigen::Matrix4d &m) { return m.block(0, 3, 3, 1); }
const Eigen::Matrix4d IDENTITY = Eigen::Matrix4d::Identity();

// A filter with its current pose at `current` and trail pose 0 at `previous`
// (both unrotated), a track store whose entry 1 (trail pose 0) and entry 0
// (the current pose) see track 1 at the world point `point`, and one camera
// at the IMU.
struct FilterScene {
    // Members initialise in declaration order, which matters here: the filter and store are built
    // from the parameters, the frame list takes the frame's address, and the adapter is built from
    // the filter and store.
    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> filter = odometry::EKF::build(parameters);
    PoseTrailTracks store{parameters};
    test::TestFrame frame{640, 480, 0};
    odometry::CameraFrameList frames{&frame};
    std::unique_ptr<odometry::EKFVioAdapter> adapter = odometry::EKFVioAdapter::build(*filter, store, parameters);
    const Eigen::Vector3d current{0, 0, 1};
    const Eigen::Vector3d previous{1, 0, 1};
    const Eigen::Vector3d point{0.5, 0.2, 5};

    FilterScene() {
        // This is a copy of the state, so the filter sees none of the edits below until setState.
        Eigen::VectorXd state = filter->stateRef();
        const auto &index = filter->stateIndex();
        for (int pose : {-1, 0}) {
            state.segment<4>(index.orientationIndex(pose)) = Eigen::Vector4d(1, 0, 0, 0);
        }
        state.segment<3>(index.positionIndex(-1)) = current;
        state.segment<3>(index.positionIndex(0)) = previous;
        filter->setState(state);
        filter->setTime(10.0);
        // The older frame goes in first: observe writes to the newest entry, and adding the second
        // frame turns the first into entry 1.
        observe(0, 9.9, previous);
        observe(1, 10.0, current);
    }

    void observe(int frameNumber, double time, const Eigen::Vector3d &center) {
        // The third argument lies 100 s behind the second, so a test can tell which of the two
        // times a query returns.
        store.addFrame(frameNumber, time, time - 100.0);
        PoseTrailTracks::TrackObservation o;
        o.cameraIndex = {0, -1};
        // With no rotation the difference is already in camera axes: (-0.5, 0.2, 4) from the
        // previous pose gives (-0.125, 0.05), and (0.5, 0.2, 4) from the current one gives (0.125,
        // 0.05).
        const Eigen::Vector3d y = point - center;
        o.views[0].observed = o.views[0].corrected = y.head<2>() / y.z();
        store.newestEntry().tracks[1] = o;
    }
};

TEST(EKFVioAdapterTest, TriangulatesAnUnplacedTrackFromItsOldestAndNewestViews) {
    FilterScene scene;
    Eigen::Vector3d world;
    EXPECT_FALSE(scene.adapter->trackPosition(1, true, 0.25, -1, -1, world)) << "no camera poses yet";
    EXPECT_EQ(scene.adapter->updateCameraPoses(scene.frames), 1);
    // The point is about 4.04 from both camera centres, so it passes the 0.25 minimum here and
    // fails the 10.0 one below.
    ASSERT_TRUE(scene.adapter->trackPosition(1, true, 0.25, -1, -1, world));
    EXPECT_TRUE(world.isApprox(scene.point, 1e-9)) << world.transpose();
    EXPECT_FALSE(scene.adapter->trackPosition(1, false, 0.25, -1, -1, world)) << "no stored depth";
    EXPECT_FALSE(scene.adapter->trackPosition(1, true, 10.0, -1, -1, world)) << "nearer than the minimum distance";
    EXPECT_FALSE(scene.adapter->trackPosition(2, true, 0.25, -1, -1, world)) << "unknown track";
}

TEST(EKFVioAdapterTest, StoredDepthsArePlacedWithTheirEntrysCameraAndRangeLimits) {
    FilterScene scene;
    // Dividing the first two components by the third, and inverting the third, gives the camera
    // point: 0.1 / 0.5 = 0.2, -0.2 / 0.5 = -0.4, 1 / 0.5 = 2.
    scene.store.newestEntry().tracks[1].inverseDepthPoint = Eigen::Vector3d(0.1, -0.2, 0.5);
    scene.adapter->updateCameraPoses(scene.frames);
    // (0.2, -0.4, 2) in the current camera, which sits at (0, 0, 1): |p| ~ 2.05.
    struct Case {
        double minRange, maxRange;
        bool placed;
    };
    // A limit of zero or below is no limit. At a range of 2.05 the point fails a minimum of 3 and
    // a maximum of 2, but fits between 2 and 2.1.
    for (const Case &c :
         {Case{0, 0, true}, Case{-1, -1, true}, Case{3, 0, false}, Case{0, 2, false}, Case{2, 2.1, true}}) {
        Eigen::Vector3d world;
        // The 100.0 minimum distance does not refuse a stored depth, though the point is far
        // nearer than that.
        EXPECT_EQ(scene.adapter->trackPosition(1, false, 100.0, c.minRange, c.maxRange, world), c.placed)
            << c.minRange << " " << c.maxRange;
        if (c.placed) {
            EXPECT_TRUE(world.isApprox(Eigen::Vector3d(0.2, -0.4, 3.0)));
        }
    }
}

TEST(EKFVioAdapterTest, TrailQueriesMapEntriesToFilterPoses) {
    FilterScene scene;
    odometry::VioAdapter &adapter = *scene.adapter;
    EXPECT_TRUE(adapter.predictionAvailable());
    EXPECT_EQ(adapter.poseTrailSize(), 1);
    EXPECT_EQ(adapter.nearestPoseIndex(10.0, 0.0), std::make_pair(true, -1)) << "entry 0 is the current pose";
    // A tolerance of 0.0 switches the time check off: 9.91 is 0.01 away from the trail pose at 9.9
    // and still matches.
    EXPECT_EQ(adapter.nearestPoseIndex(9.91, 0.0), std::make_pair(true, 0));
    EXPECT_EQ(adapter.nearestPoseIndex(9.0, 0.0), std::make_pair(false, 0)) << "older than the trail";
    EXPECT_EQ(adapter.nearestPoseIndex(10.3, 0.1), std::make_pair(false, 0)) << "too far in time";
    EXPECT_DOUBLE_EQ(adapter.trailFrameTime(0), 9.9 - 100.0);
    EXPECT_EQ(adapter.poseFrameNumber(0), 0);
    EXPECT_EQ(adapter.poseFrameNumber(-1), 1);
    EXPECT_TRUE(adapter.posePosition(0).isApprox(scene.previous));
    EXPECT_TRUE(translation(adapter.predictedCameraPose(IDENTITY)).isApprox(scene.current));
    EXPECT_TRUE(translation(adapter.lastFrameCameraPose(IDENTITY)).isApprox(scene.previous));
    // A world-to-camera translation is minus the rotated centre, hence the sign.
    EXPECT_TRUE(translation(adapter.lastFrameWorldToCamera(IDENTITY)).isApprox(-scene.previous));
    // Indices past the trail are refused, never read.
    EXPECT_THROW(adapter.trailFrameTime(1), std::out_of_range);
    EXPECT_THROW(adapter.poseFrameNumber(-2), std::out_of_range);
}

odometry::Output trackingOutput() {
    odometry::Output output;
    output.status = 2;
    output.time = 5.0;
    output.setPosition(Eigen::Vector3d(1, 2, 3));
    output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
    output.setPoseFrameNumber(7);
    return output;
}

TEST(AftVioAdapterTest, AnEmptyTrailAnswersWithTheCurrentPose) {
    auto adapter = odometry::AftVioAdapter::build(odometry::Parameters());
    EXPECT_FALSE(adapter->predictionAvailable());
    adapter->setOutput(trackingOutput());
    EXPECT_TRUE(adapter->predictionAvailable());
    EXPECT_EQ(adapter->poseTrailSize(), 0);
    // Index 4 is not refused while the trail is empty; once it holds a pose, an index past its end
    // throws.
    EXPECT_EQ(adapter->posePosition(4), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(adapter->poseFrameNumber(4), 7);
    EXPECT_EQ(adapter->nearestPoseIndex(5.1, 0.0), std::make_pair(true, 0));
    EXPECT_EQ(adapter->nearestPoseIndex(5.1, 0.05), std::make_pair(false, 0));
    // The frame time does not fall back on the current pose. FAIL catches a call that returns, and
    // the try block allows the message to be compared.
    try {
        adapter->trailFrameTime(0);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Orvanta error: x:69");
    }
}

TEST(AftVioAdapterTest, SetCurrentPoseKeepsOnlyThePreviousPose) {
    auto adapter = odometry::AftVioAdapter::build(odometry::Parameters());
    adapter->setOutput(trackingOutput());
    const Eigen::Vector4d identity(1, 0, 0, 0);
    adapter->setCurrentPose(6.0, Eigen::Vector3d(4, 0, 0), identity);
    // The second call moves the pose at 6.0 into the trail and makes 7.0 current; the output's
    // pose at 5.0 is not kept.
    adapter->setCurrentPose(7.0, Eigen::Vector3d(5, 0, 0), identity);
    EXPECT_EQ(adapter->poseTrailSize(), 1);
    EXPECT_EQ(adapter->poseTime(0), 6.0);
    EXPECT_EQ(adapter->poseTime(-1), 7.0);
    EXPECT_EQ(translation(adapter->lastFrameCameraPose(IDENTITY)), Eigen::Vector3d(4, 0, 0));
    EXPECT_EQ(translation(adapter->predictedCameraPose(IDENTITY)), Eigen::Vector3d(5, 0, 0));
    // 6.2 is 0.2 from the trail pose and 0.8 from the current one.
    EXPECT_EQ(adapter->nearestPoseIndex(6.2, 0.0), std::make_pair(true, 0));
    EXPECT_THROW(adapter->posePosition(1), std::out_of_range);
}

TEST(AftVioAdapterTest, TrackPositionsComeFromTheOutputsPointCloud) {
    auto adapter = odometry::AftVioAdapter::build(odometry::Parameters());
    odometry::Output output = trackingOutput();
    output.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>();
    output.pointCloud->push_back({3, 1, 0, 0, Eigen::Vector3d(1, 1, 1)});
    output.pointCloud->push_back({-1, 1, 0, 0, Eigen::Vector3d(9, 9, 9)});
    output.pointCloud->push_back({3, 1, 0, 0, Eigen::Vector3d(2, 2, 2)});
    adapter->setOutput(output);
    Eigen::Vector3d world;
    ASSERT_TRUE(adapter->trackPosition(3, false, 100, 100, 100, world)) << "the limits do not apply";
    EXPECT_EQ(world, Eigen::Vector3d(2, 2, 2)) << "the later feature wins";
    // The id -1 finds nothing even though the cloud holds a feature carrying it.
    EXPECT_FALSE(adapter->trackPosition(-1, false, 0, 0, 0, world));
    EXPECT_EQ(adapter->velocity(), Eigen::Vector3d::Zero());
}

} // namespace
