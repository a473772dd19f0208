/*
 * Runs one frame of features through the track store update and checks what lands in the trail
 * entry: a triangulated point, a single view, or an earlier record left alone. The fixture sets up
 * two frames sharing one pinhole camera, and known points are projected to pixels, so the expected
 * depths follow from plain geometry. Tests fill `features` and set `parameters` before run(), then
 * read the store, `candidates` and the features, which the update may rewrite.
 */
#include "odometry/update/track_store_update.h"

#include "odometry/records/output.h"
#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/records/feature.h"

#include "support/test_frame.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <memory>
#include <vector>

namespace {

using odometry::PoseTrailTracks;
using tracker::Feature;

// Two pinhole cameras 10 cm apart along x (a rectified stereo pair).
class TrackStoreUpdate : public testing::Test {
protected:
    TrackStoreUpdate() : left(640, 480, 0), right(640, 480, 1), store(parameters) {
        tracker::Camera::Parameters p;
        p.focalLengthX = p.focalLengthY = 400.0;
        p.principalPointX = 320.0;
        p.principalPointY = 240.0;
        left.camera = tracker::Camera::create(p, 640, 480);
        right.camera = left.camera;
        // A point at x = 0.3 and depth 4 has x = 0.2 here, so it falls on column 340 instead of
        // 350, a disparity of 10 pixels.
        right.imuToCameraMatrix(0, 3) = -0.1;
        frames = {&left, &right};
        // The update writes into an existing trail entry; without this one it would throw, as the
        // empty trail test shows.
        store.addFrame(0, 0.0, 0.0);
    }

    // The numbers repeat the intrinsics set in the constructor and must change with them. Depth is
    // not checked, so points must lie in front of the camera.
    Eigen::Vector2d pixelOf(const Eigen::Vector3d &imuPoint, const test::TestFrame &frame) const {
        const Eigen::Vector3d c = frame.imuToCameraMatrix.topLeftCorner<3, 4>() * imuPoint.homogeneous();
        return Eigen::Vector2d(320.0 + 400.0 * c.x() / c.z(), 240.0 + 400.0 * c.y() / c.z());
    }

    // A missing second view is marked twice, by frame index -1 and by NO_VIEW. Pixels are narrowed
    // to float, which costs about 3e-5 pixels near column 350, well inside the tolerances used
    // below.
    Feature seen(int id, const Eigen::Vector3d &point, bool stereo) const {
        Feature f;
        f.id = id;
        f.frameIndex = {0, stereo ? 1 : -1};
        f.status = {Feature::TRACKED, stereo ? Feature::TRACKED : Feature::NO_VIEW};
        const Eigen::Vector2d a = pixelOf(point, left), b = pixelOf(point, right);
        f.point[0] = {float(a.x()), float(a.y())};
        if (stereo) f.point[1] = {float(b.x()), float(b.y())};
        return f;
    }

    void run() {
        odometry::updateTrackStoreFromFrame(store, features, output, candidates, frames, parameters, nullptr);
    }
    const PoseTrailTracks::TrackObservation &stored(int id) const { return store.entry(0).tracks.at(id); }

    odometry::Parameters parameters;
    test::TestFrame left, right;
    odometry::CameraFrameList frames;
    PoseTrailTracks store;
    std::vector<Feature> features;
    odometry::Output output;
    std::vector<std::size_t> candidates;
};

TEST_F(TrackStoreUpdate, StereoFeaturesGetTheirPointAndMonoFeaturesOneView) {
    const Eigen::Vector3d point(0.3, -0.2, 4.0);
    features = {seen(7, point, true), seen(8, point, false)};
    run();
    EXPECT_EQ(output.focalLength, 400.0f);
    // Candidates are positions in `features`, not track ids: 0 and 1 stand for ids 7 and 8.
    EXPECT_EQ(candidates, (std::vector<std::size_t>{0, 1}));

    const auto &stereo = stored(7);
    EXPECT_TRUE(stereo.triangulated);
    EXPECT_EQ(stereo.cameraIndex[1], 1);
    // The stored point is (x/z, y/z, 1/z), here (0.075, -0.05, 0.25).
    EXPECT_NEAR(stereo.inverseDepthPoint.z(), 1.0 / 4.0, 1e-5);
    EXPECT_NEAR(stereo.inverseDepthPoint.x(), 0.3 / 4.0, 1e-5);
    // Depth is the distance along the ray, not z: the norm is about 4.016, which the tolerance
    // tells apart from 4.
    EXPECT_NEAR(features[0].depth, point.norm(), 1e-3);
    EXPECT_GT(stereo.pointMatrix.trace(), 0.0);
    EXPECT_NEAR(stereo.views[0].readoutFraction, stereo.views[0].pixel.y() / 480.0, 1e-12);

    const auto &mono = stored(8);
    EXPECT_FALSE(mono.triangulated);
    EXPECT_EQ(mono.cameraIndex[1], -1);
    EXPECT_EQ(mono.views[1].pixel, Eigen::Vector2d(-1, -1));
    EXPECT_NEAR(mono.views[0].observed.x(), 0.3 / 4.0, 1e-6);
}

TEST_F(TrackStoreUpdate, FarStereoFeatureBecomesMono) {
    // The default distance limit has to lie between the two depths, 25 and 5, for this test to
    // hold. Their disparities are 1.6 and 8 pixels.
    parameters.core.limitTrackDistance = true;
    features = {seen(1, {0.0, 0.0, 25.0}, true), seen(2, {0.0, 0.0, 5.0}, true)};
    run();
    // The second view is removed from the caller's feature as well as from the stored record.
    EXPECT_EQ(features[0].frameIndex[1], -1);
    EXPECT_EQ(features[0].status[1], Feature::NO_VIEW);
    EXPECT_EQ(features[0].depth, -1.0f);
    EXPECT_FALSE(stored(1).triangulated);
    EXPECT_EQ(stored(1).cameraIndex[1], -1);
    EXPECT_TRUE(stored(2).triangulated);
    EXPECT_EQ(features[1].frameIndex[1], 1);
}

TEST_F(TrackStoreUpdate, ExistingRecordIsKept) {
    PoseTrailTracks::TrackObservation earlier;
    earlier.cameraIndex = {0, -1};
    // This pixel cannot come from the feature below, which projects to (340, 260), so an
    // overwritten record would show.
    earlier.views[0].pixel = Eigen::Vector2d(1.0, 2.0);
    store.newestEntry().tracks[3] = earlier;
    features = {seen(3, {0.1, 0.1, 2.0}, false), seen(4, {0.1, 0.1, 2.0}, false)};
    run();
    EXPECT_EQ(stored(3).views[0].pixel, Eigen::Vector2d(1.0, 2.0));
    EXPECT_NE(stored(4).views[0].pixel, Eigen::Vector2d(-1.0, -1.0));
    EXPECT_EQ(candidates, (std::vector<std::size_t>{0, 1}));
}

TEST_F(TrackStoreUpdate, DepthUncertaintyIsStretchedAlongTheRay) {
    const Eigen::Vector3d point(0.5, 0.3, 3.0);
    features = {seen(1, point, true)};
    run();
    const Eigen::Matrix3d base = stored(1).pointMatrix;

    // A record already stored for id 1 would be kept, so the second run needs a fresh store to
    // pick up the new scale.
    PoseTrailTracks again(parameters);
    again.addFrame(0, 0.0, 0.0);
    store = again;
    parameters.core.depthUncertaintyScale = 3.0f;
    features = {seen(1, point, true)};
    run();
    const Eigen::Matrix3d scaled = stored(1).pointMatrix;

    // In camera coordinates the variance along the bearing grows by 9, across it not at all.
    const auto toCamera = [&](const Eigen::Matrix3d &c) {
        // Derivative of (x, y, z) = (a/r, b/r, 1/r) by the stored (a, b, r). For this point r =
        // 1/3, so the diagonal is 3, 3, -9. Both matrices are converted at the second run's point,
        // which relies on the two runs agreeing on it.
        Eigen::Matrix3d j;
        const Eigen::Vector3d &q = stored(1).inverseDepthPoint;
        j << 1 / q.z(), 0, -q.x() / (q.z() * q.z()), 0, 1 / q.z(), -q.y() / (q.z() * q.z()), 0, 0, -1 / (q.z() * q.z());
        return Eigen::Matrix3d(j * c * j.transpose());
    };
    const Eigen::Vector3d b = point.normalized();
    const Eigen::Vector3d across = b.cross(Eigen::Vector3d::UnitY()).normalized();
    // The scale of 3 applies to the standard deviation, hence 3 * 3 = 9 for the variance.
    EXPECT_NEAR(b.dot(toCamera(scaled) * b), 9.0 * b.dot(toCamera(base) * b), 1e-6 * b.dot(toCamera(base) * b));
    EXPECT_NEAR(across.dot(toCamera(scaled) * across), across.dot(toCamera(base) * across),
                1e-6 * b.dot(toCamera(base) * b));
}

TEST_F(TrackStoreUpdate, EmptyTrailIsAnIndexError) {
    PoseTrailTracks empty(parameters);
    features = {seen(1, {0, 0, 2}, false)};
    EXPECT_THROW(odometry::updateTrackStoreFromFrame(empty, features, output, candidates, frames, parameters, nullptr),
                 std::out_of_range);
}

} // namespace
