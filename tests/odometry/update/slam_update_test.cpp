/*
 * Runs slamUpdate on a synthetic scene with hand-built key frames and map points, and checks what
 * it leaves in the filter state and the landmark store. The tests set parameters before start(),
 * build key frames and links with linkTrail, push the map points and make one update call per
 * scene. The outcomes told apart are an exception, a pose taken from a key frame, a pose moved by
 * a map point, and filled landmark slots.
 */
#include "odometry/update/visual_update_implementation.h"

#include "visual_update_scene.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

namespace {

using update_test::VisualUpdateScene;

// Key frames at the true camera poses of trail poses 0 .. count - 1, moved
// by `offset`, linked to those trail poses.
struct Linked {
    odometry::SlamCorrection correction;
    odometry::SlamKeyFrameLinks links;
};

Linked linkTrail(const VisualUpdateScene &s, int count, const Eigen::Vector3d &offset = Eigen::Vector3d::Zero()) {
    Linked out;
    out.correction.valid = true;
    const Eigen::Matrix3d r = s.scene.frame.imuToCameraMatrix.topLeftCorner<3, 3>();
    for (int i = 0; i < count; ++i) {
        // Trail pose i lies 0.1 * (i + 1) before s.t, so i = 0 stands for s.t - 0.1 and i = 2 for
        // s.t - 0.3.
        const Eigen::Vector3d p = s.scene.position(s.t - 0.1 * (i + 1)) + offset;
        odometry::SlamCorrection::KeyFrame &k = out.correction.keyFrames.emplace_back();
        k.worldToCamera.topLeftCorner<3, 3>() = r;
        k.worldToCamera.block<3, 1>(0, 3) = -r * p;
        out.links.push_back({i + 1, i});
    }
    return out;
}

TEST(SlamUpdate, TooFewPointsPerUpdateFailBeforeTheFilterChanges) {
    VisualUpdateScene s;
    s.parameters.slam.slamVioUpdateMaxTracks = 0;
    s.start();
    Linked l = linkTrail(s, 3);
    l.correction.points.push_back({-1, s.scene.points[0], {}});
    // Copied by value, so that the later comparison is with the state from before the call.
    const Eigen::VectorXd before = s.ekf->stateRef();
    EXPECT_EQ(errorOf([&] { s.visualUpdate->slamUpdate(*s.ekf, *s.store, s.frames_, l.correction, l.links); }),
              "Orvanta error: x:1167");
    EXPECT_EQ(s.ekf->stateRef(), before);
}

TEST(SlamUpdate, APointBehindALinkedKeyFrameIsSkipped) {
    // Mode 1 with the only point behind the second key frame: no map-point
    // update, so the first link's trail pose takes the key frame's pose.
    VisualUpdateScene s;
    s.parameters.slam.slamVioUpdateMode = 1;
    s.start();
    const Eigen::Vector3d offset(0.05, -0.03, 0.02);
    Linked l = linkTrail(s, 3, offset);
    // The camera looks along world +x and the key frame itself is moved by 0.05 in x, so this
    // point has depth -1.0 - 0.05 = -1.05 in the second key frame.
    const Eigen::Vector3d behind = s.scene.position(s.t - 0.2) - Eigen::Vector3d(1.0, 0.0, 0.0);
    l.correction.points.push_back({-1, behind, {}});
    s.visualUpdate->slamUpdate(*s.ekf, *s.store, s.frames_, l.correction, l.links);
    EXPECT_LT((s.ekf->posePosition(0) - (s.scene.position(s.t - 0.1) + offset)).norm(), 1e-9);

    // A point in front of every key frame is applied instead.
    VisualUpdateScene front;
    front.parameters.slam.slamVioUpdateMode = 1;
    front.start();
    Linked m = linkTrail(front, 3, offset);
    m.correction.points.push_back({-1, front.scene.points[0], {}});
    front.visualUpdate->slamUpdate(*front.ekf, *front.store, front.frames_, m.correction, m.links);
    EXPECT_GT((front.ekf->posePosition(0) - (front.scene.position(front.t - 0.1) + offset)).norm(), 0.01);
}

TEST(SlamUpdate, LandmarkModeFillsTheFreeSlotsOnly) {
    VisualUpdateScene s;
    s.parameters.slam.slamVioUpdateMode = 4;
    s.parameters.core.stateExtraPointCount = 2;
    s.start();
    Linked l = linkTrail(s, 1);
    // The id is also the x coordinate, which shows below whose position a slot holds. Id -1 is
    // passed over, 4 and 7 take the two slots, and 9 finds none left.
    for (int id : {-1, 4, 7, 9}) l.correction.points.push_back({id, Eigen::Vector3d(id, 1.0, 2.0), {}});
    s.visualUpdate->slamUpdate(*s.ekf, *s.store, s.frames_, l.correction, l.links);
    EXPECT_EQ(s.store->slots(), (std::vector<std::int32_t>{4, 7}));
    EXPECT_EQ(s.ekf->pointEntry(0), Eigen::Vector3d(4.0, 1.0, 2.0));
    EXPECT_EQ(s.ekf->pointEntry(1), Eigen::Vector3d(7.0, 1.0, 2.0));
}

} // namespace
