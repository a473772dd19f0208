/*
 * Drives the stereo start-up of an odometry filter with synthetic frames and checks when it
 * updates the pose, starts over, gives up or finishes. A rig holds the true device pose and a
 * fixed cloud of points. Its frame step projects the points from the true pose into the track
 * store and hands them to the initialiser, so the filter learns of a movement only through these
 * measurements. Parameters have to be set before the rig is built, and frames come after that. The
 * tests read the return value of a frame, the done flag and the filter's state.
 */
#include "odometry/filter/ekf.h"
#include "odometry/filter/ekf_state_index.h"
#include "odometry/init/ekf_init.h"
#include "odometry/records/pose_trail_tracks.h"
#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "util/math/quaternion.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using odometry::EkfInit;

// Applies the rotation first and then the translation: transform(R, p) maps x to R·x + p.
Eigen::Matrix4d transform(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
    t.topLeftCorner<3, 3>() = rotation;
    t.topRightCorner<3, 1>() = translation;
    return t;
}

// Truth and estimate side by side: rotation and position say where the device really is, while ekf
// holds what the filter believes. They agree after build() and part with move(). The pointers are
// null until build() has run.
struct EkfInitRig {
    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> ekf;
    std::unique_ptr<EkfInit> init;
    std::unique_ptr<tracker::Camera> camera;
    std::unique_ptr<odometry::PoseTrailTracks> tracks;
    std::vector<Eigen::Vector3d> scene; // world points, track id = index
    // Camera looks along the IMU's x axis.
    Eigen::Matrix4d imuToCamera = transform(
        (Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()))
            .toRotationMatrix()
            .transpose(),
        Eigen::Vector3d(0.02, -0.01, 0.03));
    // The device: IMU-to-world rotation and position.
    Eigen::Matrix3d rotation = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    Eigen::Vector3d position = Eigen::Vector3d(1, 2, 0.5);
    // Counts the calls of frame() and gives each its time, 0.1 s apart. At zero the trail is not
    // augmented, since there is no earlier frame whose pose should be kept.
    int frameNumber = 0;
    int firstViewCamera = 0; // the frame index of each track's first view
    // Added to the current pose's position and quaternion variances between
    // frames, as the inertial propagation would (unscaled).
    double motionVariance = 0.0;

    // The trail length also sets how many updates finish the initialisation: half of it, rounded
    // down, so 10 with the default here.
    explicit EkfInitRig(int trailLength = 20) { parameters.core.cameraTrailLength = trailLength; }

    // Call it once, after changing parameters: the filter, the initialiser and the track store are
    // created from them here, and a second call would append 40 more points to the scene.
    void build() {
        ekf = odometry::EKF::build(parameters);
        ekf->setInitialPose(position, orientation(), true);
        // As after some propagation: the pose is uncertain enough for the
        // measurements to move it.
        // (The filter keeps its covariance scaled by covarianceScale².)
        const double scale = parameters.core.covarianceScale * parameters.core.covarianceScale;
        // Edited as a copy and set back as a whole. The additions amount to a standard deviation
        // of 0.1 m per axis and about 0.03 per quaternion component.
        Eigen::MatrixXd covariance = ekf->covarianceCopy();
        const odometry::EKFStateIndex &index = ekf->stateIndex();
        covariance.block(index.pos, index.pos, 3, 3) += 0.01 * scale * Eigen::Matrix3d::Identity();
        covariance.block(index.ori, index.ori, 4, 4) += 1e-3 * scale * Eigen::Matrix4d::Identity();
        ekf->setCovariance(covariance);
        init = EkfInit::build(parameters);
        tracks = std::make_unique<odometry::PoseTrailTracks>(parameters);
        tracker::Camera::Parameters intrinsics;
        intrinsics.focalLengthX = intrinsics.focalLengthY = 400;
        intrinsics.principalPointX = 320;
        intrinsics.principalPointY = 240;
        camera = tracker::Camera::create(intrinsics, 640, 480, nullptr);
        // Points 2 to 8 m ahead of the camera.
        std::mt19937 generator(3);
        std::uniform_real_distribution<double> lateral(-1.5, 1.5), depth(2.0, 8.0);
        // Points are drawn in camera coordinates and stored in world coordinates using the
        // starting pose, so they stay put while the device moves.
        const Eigen::Matrix4d cameraToWorld = imuToWorld() * imuToCamera.inverse();
        for (int k = 0; k < 40; ++k) {
            const double z = depth(generator);
            // Scaling by z / 4 bounds the view angle at each depth: |x / z| is at most 1.5 / 4 =
            // 0.375, or 400 · 0.375 = 150 pixels from the principal point. Columns 170 to 470 and
            // rows 90 to 390 leave room in the 640 x 480 image for the small moves of the tests.
            const Eigen::Vector3d c(lateral(generator) * z / 4, lateral(generator) * z / 4, z);
            scene.push_back((cameraToWorld * c.homogeneous()).head<3>());
        }
    }

    // The filter takes the world-to-IMU rotation, scalar first, hence the transpose of the
    // IMU-to-world matrix.
    Eigen::Vector4d orientation() const {
        return util::quaternionToScalarFirst(Eigen::Quaterniond(rotation.transpose()));
    }
    Eigen::Matrix4d imuToWorld() const { return transform(rotation, position); }

    // One frame seeing the given tracks (all by default); the filter's trail
    // moves on as in the back end. Returns what process() returned.
    bool frame(int visible = -1, bool overlapping = true) {
        ekf->setTime(0.1 * frameNumber);
        // The order matters: the current pose goes into the trail first and is made less certain
        // after that, so the added variance lies between the two poses. The other way round both
        // would carry it and their difference would still look exact.
        if (frameNumber > 0) ekf->augmentPoseTrail(-1);
        if (frameNumber > 0 && motionVariance > 0.0) addMotionVariance();
        // The store drops its oldest entry as the filter drops its oldest pose.
        const int length = parameters.core.cameraTrailLength;
        // Index 0 is the newest entry, so among length + 1 entries the oldest is at index length.
        // After addFrame() the store holds at most length + 1 entries.
        if (int(tracks->entryCount()) > length) tracks->eraseEntry(length);
        tracks->addFrame(frameNumber, 0.1 * frameNumber, 0.1 * frameNumber);
        std::vector<tracker::Feature> features;
        // Uses the true pose and not the filter's estimate; this is how a move() reaches the
        // filter.
        const Eigen::Matrix4d worldToCamera = imuToCamera * imuToWorld().inverse();
        // The visible tracks are ids 0 to count - 1, so a frame with 19 points and one with 40
        // share the first 19.
        const int count = visible < 0 ? int(scene.size()) : visible;
        for (int id = 0; id < count; ++id) {
            const Eigen::Vector3d c = (worldToCamera * scene[std::size_t(id)].homogeneous()).head<3>();
            Eigen::Vector2d pixel;
            EXPECT_TRUE(camera->rayToPixel(c, pixel));
            odometry::PoseTrailTracks::TrackObservation &seen = tracks->newestEntry().tracks[id];
            seen.cameraIndex = {{firstViewCamera, 1 - firstViewCamera}};
            seen.views[0].pixel = pixel;
            // The depth is written directly instead of being triangulated from two views. A camera
            // point (1, 0.5, 4) becomes (0.25, 0.125, 0.25).
            seen.inverseDepthPoint = Eigen::Vector3d(c.x() / c.z(), c.y() / c.z(), 1.0 / c.z());
            tracker::Feature feature;
            feature.id = id;
            features.push_back(feature);
        }
        EkfInit::FrameInput input;
        // Post-increment: the initialiser gets the number under which the store has just filed
        // this frame, and the next call moves on.
        input.frameNumber = frameNumber++;
        input.imuToCamera = imuToCamera;
        input.hasOverlappingFrames = overlapping;
        return init->process(*ekf, *tracks, *camera, features, input);
    }

    // Raises the blocks of the current pose alone. The trail poses and the cross-covariances stay
    // as they are, which makes the difference between the poses uncertain.
    void addMotionVariance() {
        const double scale = parameters.core.covarianceScale * parameters.core.covarianceScale;
        Eigen::MatrixXd covariance = ekf->covarianceCopy();
        const odometry::EKFStateIndex &index = ekf->stateIndex();
        covariance.block(index.pos, index.pos, 3, 3) += motionVariance * scale * Eigen::Matrix3d::Identity();
        covariance.block(index.ori, index.ori, 4, 4) += motionVariance * scale * Eigen::Matrix4d::Identity();
        ekf->setCovariance(covariance);
    }

    // Moves the device by a small known step that the filter does not know of.
    void move() {
        // Multiplying on the left turns the device about a world axis. The step is about 0.037 m
        // long and the turn is 0.02 rad, both well over the 2e-3 within which the filter is
        // expected to end up.
        rotation = Eigen::AngleAxisd(0.02, Eigen::Vector3d(0.2, 0.3, 1).normalized()).toRotationMatrix() * rotation;
        position += Eigen::Vector3d(0.03, -0.02, 0.01);
    }
};

TEST(EkfInit, BuildFollowsTheSwitches) {
    odometry::Parameters parameters;
    parameters.tracker.useStereo = false;
    // Stereo is demanded only while the initialiser is switched on: with useStereo still off,
    // clearing useEkfInit below gives null instead of this error.
    EXPECT_EQ(errorOf([&] { EkfInit::build(parameters); }), "Orvanta error: EkfInit requires -useStereo.");
    parameters.core.useEkfInit = false;
    EXPECT_EQ(EkfInit::build(parameters), nullptr);
    parameters = odometry::Parameters();
    parameters.core.useStereoTriangulation = false;
    EXPECT_EQ(EkfInit::build(parameters), nullptr);
    EXPECT_NE(EkfInit::build(odometry::Parameters()), nullptr);
}

TEST(EkfInit, AReferenceNeedsTwentyStereoPoints) {
    // With 19 points the first frame is no reference, so the second, which sees all 40, becomes
    // one and returns false. With 20 the first frame is the reference and the second finds its 20
    // tracks among the 40.
    for (const int points : {19, 20}) {
        EkfInitRig rig;
        rig.build();
        EXPECT_FALSE(rig.frame(points)) << "choosing a reference never updates";
        rig.move();
        EXPECT_EQ(rig.frame(), points == 20) << points;
    }
}

TEST(EkfInit, OnlyFirstCameraPointsAreTaken) {
    EkfInitRig rig;
    rig.build();
    // All 40 tracks now start with camera 1, so the frame fails as a reference although it has
    // twice the points needed.
    rig.firstViewCamera = 1;
    EXPECT_FALSE(rig.frame());
    rig.firstViewCamera = 0;
    EXPECT_FALSE(rig.frame()) << "no reference yet: this frame becomes it";
    EXPECT_TRUE(rig.frame());
}

TEST(EkfInit, UpdatesBringTheFilterToTheMeasuredPose) {
    EkfInitRig rig;
    rig.build();
    rig.frame();
    rig.move();
    const Eigen::Vector3d before = rig.ekf->position();
    ASSERT_TRUE(rig.frame());
    // The filter starts out wrong by more than 3 cm, so the 2 mm limit below can be met only
    // through the update. The reference pose was set exactly and adds no error of its own.
    EXPECT_GT((before - rig.position).norm(), 0.03);
    EXPECT_LT((rig.ekf->position() - rig.position).norm(), 2e-3);
    const Eigen::Quaterniond q = util::quaternionFromScalarFirst(Eigen::Vector4d(rig.ekf->orientation()));
    EXPECT_LT(q.angularDistance(util::quaternionFromScalarFirst(rig.orientation())), 2e-3);
}

TEST(EkfInit, ARelativeUpdateLeavesTheReferencePosesUncertaintyWithTheCurrentPose) {
    // The reference pose is uncertain (about 1°, 10 cm); the camera
    // measures only where the device went from there. The absolute form
    // claims the current pose to ekfInitPoseVariance; the relative one keeps
    // the reference's uncertainty and pins only the difference.
    for (const bool relative : {false, true}) {
        EkfInitRig rig;
        rig.parameters.core.ekfInitRelativeUpdate = relative;
        // Without variance between the two poses the filter would hold their difference for exact,
        // and the relative form would have nothing to correct.
        rig.motionVariance = 1e-4;
        rig.build();
        rig.frame();
        rig.move();
        ASSERT_TRUE(rig.frame()) << relative;
        // Both bring the pose to the truth (the reference estimate is exact).
        EXPECT_LT((rig.ekf->position() - rig.position).norm(), 2e-3) << relative;
        const Eigen::Quaterniond q = util::quaternionFromScalarFirst(Eigen::Vector4d(rig.ekf->orientation()));
        EXPECT_LT(q.angularDistance(util::quaternionFromScalarFirst(rig.orientation())), 2e-3) << relative;

        const double scale = rig.parameters.core.covarianceScale * rig.parameters.core.covarianceScale;
        // Dividing by the scale gives the plain variances in which the limits below are written.
        const Eigen::MatrixXd P = rig.ekf->covarianceCopy() / scale;
        const odometry::EKFStateIndex &index = rig.ekf->stateIndex();
        // Index -1 is the current pose and 0 the newest trail pose. The trail has been augmented
        // once since the reference frame, so 0 is the reference.
        const int cp = index.positionIndex(-1), co = index.orientationIndex(-1);
        const int rp = index.positionIndex(0), ro = index.orientationIndex(0);
        const double currentOrientation = P.block(co, co, 4, 4).trace();
        const double referenceOrientation = P.block(ro, ro, 4, 4).trace();
        const double currentPosition = P.block(cp, cp, 3, 3).trace();
        // The variance of the difference between the current and the reference pose.
        const double relativePosition =
            (P.block(cp, cp, 3, 3) + P.block(rp, rp, 3, 3) - 2.0 * P.block(cp, rp, 3, 3)).trace();
        // Var(a - b) = Var(a) + Var(b) - 2 Cov(a, b). Counting just the rig's own additions, a
        // position axis has 0.0101 + 0.01 - 2 · 0.01 = 1e-4 before the update, or 3e-4 in the
        // trace, far above the 4e-6 allowed afterwards.
        const double relativeOrientation =
            (P.block(co, co, 4, 4) + P.block(ro, ro, 4, 4) - 2.0 * P.block(co, ro, 4, 4)).trace();
        // If the reference were nearly certain, the relative and the absolute form would give much
        // the same result and the checks below would prove nothing.
        ASSERT_GT(referenceOrientation, 1e-4) << "a reference pose the filter is unsure of";
        if (relative) {
            EXPECT_GT(currentOrientation, 0.9 * referenceOrientation);
            EXPECT_GT(currentPosition, 0.9 * P.block(rp, rp, 3, 3).trace());
            EXPECT_LT(relativePosition, 4e-6);
            EXPECT_LT(relativeOrientation, 5e-6);
        } else {
            EXPECT_LT(currentOrientation, 5e-6);
            EXPECT_LT(currentPosition, 4e-6);
        }
    }
}

TEST(EkfInit, DoneAfterHalfTheTrailLengthOfUpdates) {
    // The half is rounded down: 20 and 21 both give 10, and 8 gives 4. The bound of 100 in the
    // loop ends the test should the flag stay unset.
    for (const int trailLength : {20, 21, 8}) {
        EkfInitRig rig(trailLength);
        rig.build();
        rig.frame();
        int updates = 0;
        while (!rig.init->isDone() && updates < 100) updates += rig.frame() ? 1 : 0;
        EXPECT_EQ(updates, trailLength / 2) << trailLength;
    }
    odometry::Parameters parameters;
    // 1 / 2 is 0, so no update is wanted and the initialiser is done as soon as it is built.
    parameters.core.cameraTrailLength = 1;
    EXPECT_TRUE(EkfInit::build(parameters)->isDone());
}

TEST(EkfInit, LosingTheReferenceStartsOver) {
    EkfInitRig rig(8); // done after 4 updates
    rig.build();
    rig.frame();
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(rig.frame());
    // Two points are also too few for a new reference, so this frame just loses the old one and
    // the next full frame takes its place. A count that survived would reach 4 at the first update
    // after that.
    EXPECT_FALSE(rig.frame(2)) << "2 reference tracks seen again";
    EXPECT_FALSE(rig.frame()) << "a new reference";
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(rig.frame());
    EXPECT_FALSE(rig.init->isDone()) << "the count started over";
    EXPECT_TRUE(rig.frame());
    EXPECT_TRUE(rig.init->isDone());
}

TEST(EkfInit, FewerMatchesThanThePoseFinderNeedsSkipTheFrame) {
    EkfInitRig rig(8);
    rig.build();
    rig.frame();
    ASSERT_TRUE(rig.frame());
    // Nine shared tracks keep the reference alive, unlike the two in the test above; just the pose
    // of this frame is given up. The updates then add up to 1 + 3 = 4.
    EXPECT_FALSE(rig.frame(9)) << "9 correspondences, 10 needed";
    // The reference is kept, and so is the count.
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(rig.frame());
    EXPECT_TRUE(rig.init->isDone());
}

TEST(EkfInit, ReferenceFrameLeavingTheStoreKeepsTheCount) {
    EkfInitRig rig(8);
    rig.build();
    rig.frame();
    ASSERT_TRUE(rig.frame());
    ASSERT_TRUE(rig.frame());
    while (rig.tracks->entryCount() > 1) rig.tracks->eraseEntry(1); // only the newest entry remains
    // The reference was the first frame, whose entry is now gone. The frame that notices this does
    // not become the new reference itself; the one after it does.
    EXPECT_FALSE(rig.frame());
    EXPECT_FALSE(rig.frame()) << "a new reference";
    EXPECT_TRUE(rig.frame());
    EXPECT_TRUE(rig.frame());
    EXPECT_TRUE(rig.init->isDone()) << "2 + 2 updates";
}

TEST(EkfInit, GivesUpAfterItsIdleFramesInARow) {
    struct Case {
        std::uint32_t maxIdle;
        int idleFrames;
        bool done;
    };
    // A limit of 0 switches giving up off, as 50 idle frames show. That case also runs past the
    // trail length of 20, so the store drops entries on the way.
    for (const Case c : {Case{10, 9, false}, Case{10, 10, true}, Case{3, 3, true}, Case{0, 50, false}}) {
        EkfInitRig rig;
        rig.parameters.core.ekfInitMaxIdleFrames = c.maxIdle;
        rig.build();
        const Eigen::Vector3d before = rig.ekf->position();
        for (int k = 0; k < c.idleFrames; ++k) EXPECT_FALSE(rig.frame(19)) << "too few points for a reference";
        EXPECT_EQ(rig.init->isDone(), c.done) << c.maxIdle << " " << c.idleFrames;
        // Exact equality, because idle frames must not touch the position at all.
        EXPECT_EQ(rig.ekf->position(), before);
    }
}

TEST(EkfInit, AnUpdateStartsTheIdleCountOver) {
    EkfInitRig rig;
    // Without a reset, the reference frame and the first three failures would make 1 + 3 = 4 and
    // end it before the second update. Two updates are far from the 10 that finish the work, so
    // the flag at the end comes from idling.
    rig.parameters.core.ekfInitMaxIdleFrames = 4;
    rig.build();
    rig.frame(); // the reference: idle 1
    ASSERT_TRUE(rig.frame());
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(rig.frame(9)) << "a failed pose search is idle";
    ASSERT_TRUE(rig.frame());
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(rig.frame(9));
    EXPECT_FALSE(rig.init->isDone());
    EXPECT_FALSE(rig.frame(9));
    EXPECT_TRUE(rig.init->isDone()) << "4 idle frames in a row";
}

TEST(EkfInit, NoOverlappingFramesDisablesIt) {
    EkfInitRig rig;
    rig.build();
    const Eigen::Vector3d before = rig.ekf->position();
    // True comes back although the position stays the same, so the return value alone does not
    // prove an update.
    EXPECT_TRUE(rig.frame(-1, false));
    EXPECT_TRUE(rig.init->isDone());
    EXPECT_EQ(rig.ekf->position(), before);
}

} // namespace
