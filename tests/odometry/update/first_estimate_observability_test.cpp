// Vision and the IMU cannot observe where the world's origin is or which way
// is north: moving every position by the same offset, or turning the whole
// world about the vertical, changes no camera image and no IMU reading. A
// filter that keeps this must see these four directions, carried from the
// start through every propagation and trail move, fall into the null space of
// every visual Jacobian: H_k Φ(k,1) N_1 = 0. Jacobians taken at estimates that
// earlier updates moved break it, and the filter then learns heading from
// vision alone. Here a turning, swaying device with a wrong start velocity
// and a biased accelerometer watches a static cloud of points.

#include "odometry/filter/ekf.h"
#include "odometry/records/output.h"
#include "odometry/records/pose_trail_tracks.h"
#include "odometry/update/track_store_update.h"
#include "odometry/update/visual_update.h"
#include "parameters/parameters.h"
#include "util/math/quaternion.h"

#include "forwarding_filter.h"
#include "static_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Global position (three columns) and heading (one), laid out like the state.
Eigen::MatrixXd unobservableDirections(const Eigen::VectorXd &x, const odometry::EKFStateIndex &index) {
    const auto turn = [](const Eigen::Vector3d &p) { return Eigen::Vector3d(p.y(), -p.x(), 0); };
    // q ⊗ (0, 0, 0, ψ/2) is the change of q by a turn ψ of the world.
    const Eigen::Matrix4d headingOfQuaternion = util::rightProductMatrix(Eigen::Vector4d(0, 0, 0, 0.5));
    Eigen::MatrixXd N = Eigen::MatrixXd::Zero(x.size(), 4);
    for (int i = -1; i < index.camPoseCount; ++i) {
        const int p = index.positionIndex(i), q = index.orientationIndex(i);
        N.block<3, 3>(p, 0).setIdentity();
        N.block<3, 1>(p, 3) = turn(x.segment<3>(p));
        N.block<4, 1>(q, 3) = headingOfQuaternion * x.segment<4>(q);
    }
    N.block<3, 1>(index.vel, 3) = turn(x.segment<3>(index.vel));
    return N;
}

// The filter, with the unobservable directions carried along by the same
// transitions and trail moves as the covariance, and the worst
// |H n| / (|H| |n|) of the visual updates.
class NullSpaceWatch : public update_test::ForwardingFilter {
public:
    using ForwardingFilter::ForwardingFilter;

    void startWatching() { N = unobservableDirections(inner->stateRef(), inner->stateIndex()); }

    void processImu(double t, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc) override {
        double before = 0, after = 0;
        const bool running = inner->time(before);
        inner->processImu(t, gyro, acc);
        if (!running || N.size() == 0 || !inner->time(after) || after == before) return;
        const int core = inner->stateIndex().cam;
        N.topRows(core) = inner->transitionMatrix().topLeftCorner(core, core) * N.topRows(core);
    }

    void augmentPoseTrail(int k) override {
        inner->augmentPoseTrail(k);
        if (N.size() == 0) return;
        const odometry::EKFStateIndex &index = inner->stateIndex();
        if (k == -1) k = index.camPoseCount - 1;
        for (int j = k; j > 0; --j)
            N.middleRows<7>(index.positionIndex(j)) = N.middleRows<7>(index.positionIndex(j - 1));
        N.middleRows<3>(index.positionIndex(0)) = N.middleRows<3>(index.pos);
        N.middleRows<4>(index.orientationIndex(0)) = N.middleRows<4>(index.ori);
    }

    void removeNewestTrailPose() override {
        inner->removeNewestTrailPose();
        if (N.size() == 0) return;
        const odometry::EKFStateIndex &index = inner->stateIndex();
        for (int j = 0; j + 1 < index.camPoseCount; ++j)
            N.middleRows<7>(index.positionIndex(j)) = N.middleRows<7>(index.positionIndex(j + 1));
        N.middleRows<7>(index.positionIndex(index.camPoseCount - 1)).setZero();
    }

    void measurementUpdate(const Eigen::Ref<const Eigen::MatrixXd> &H,
                           const Eigen::Ref<const Eigen::VectorXd> &predicted,
                           const Eigen::Ref<const Eigen::VectorXd> &measured, double sigma) override {
        watch(H);
        inner->measurementUpdate(H, predicted, measured, sigma);
    }
    void factoredMeasurementUpdate(const odometry::EKFJacobianFactors &factors,
                                   const Eigen::Ref<const Eigen::MatrixXd> &H,
                                   const Eigen::Ref<const Eigen::VectorXd> &predicted,
                                   const Eigen::Ref<const Eigen::VectorXd> &measured, double sigma) override {
        watch(H);
        inner->factoredMeasurementUpdate(factors, H, predicted, measured, sigma);
    }

    void watch(const Eigen::Ref<const Eigen::MatrixXd> &H) {
        if (N.size() == 0 || H.rows() == 0) return;
        const Eigen::MatrixXd n = N.topRows(H.cols());
        const Eigen::MatrixXd HN = H * n;
        for (int c = 0; c < 4; ++c) worst[c] = std::max(worst[c], HN.col(c).norm() / (H.norm() * n.col(c).norm()));
        ++updates;
    }

    Eigen::MatrixXd N;
    double worst[4] = {0, 0, 0, 0}; // x, y, z, heading
    int updates = 0;
};

// The device turns about all three axes (up to about 25°) while it sways in
// front of the static scene's points; its true state follows the filter's own
// discrete motion model, so only the start velocity, the accelerometer bias
// and the pixel noise keep the filter from the truth.
class TurningScene {
public:
    static constexpr double IMU_DT = 0.01;
    static constexpr int SAMPLES_PER_FRAME = 10;

    // The scene's own draws give the pixel noise.
    explicit TurningScene(unsigned seed) : scene(60, seed) {
        scene.frame.imuToCameraMatrix.block<3, 1>(0, 3) = Eigen::Vector3d(0.03, 0.01, -0.05);
    }

    Eigen::Vector3d rate() const {
        return {0.3 * std::sin(1.3 * t), 0.25 * std::cos(0.9 * t) - 0.1, 0.5 * std::sin(0.7 * t)};
    }

    // One IMU step of the truth; the reading of the step.
    void step(double gravity, Eigen::Vector3d &gyro, Eigen::Vector3d &acc) {
        gyro = rate();
        const Eigen::Vector3d a = scene.acceleration(t);
        orientation = (util::propagateQuaternion(gyro, IMU_DT) * orientation).normalized();
        position += velocity * IMU_DT;
        velocity += a * IMU_DT;
        acc = util::quaternionToRotationMatrix(orientation) * (a + Eigen::Vector3d(0, 0, gravity)) + accBias;
        t += IMU_DT;
    }

    std::vector<tracker::Feature> features() {
        std::vector<tracker::Feature> out;
        const Eigen::Matrix3d toCamera =
            scene.frame.imuToCameraMatrix.topLeftCorner<3, 3>() * util::quaternionToRotationMatrix(orientation);
        for (std::size_t i = 0; i < scene.points.size(); ++i) {
            const Eigen::Vector3d c =
                toCamera * (scene.points[i] - position) + scene.frame.imuToCameraMatrix.block<3, 1>(0, 3);
            scene.addMonoTrack(out, int(i), c);
        }
        return out;
    }

    update_test::StaticScene scene;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d(0.24, 0.24, 0.22);
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
    Eigen::Vector3d accBias = Eigen::Vector3d(0.03, -0.02, 0.02);
    double t = 0;
};

struct Keys {
    bool visual;
    bool inertial;
};

struct Watched {
    double worst[4];
    int updates;
};

// Frames as the filter back end runs them: the IMU up to the frame, the visual
// update, then the current pose joins the trail.
Watched watch(const Keys keys, unsigned seed, int frames) {
    odometry::Parameters parameters;
    parameters.core.visualUpdateFirstEstimateJacobians = keys.visual;
    parameters.core.inertialPropagationFirstEstimateJacobians = keys.inertial;
    parameters.core.cameraTrailLength = 8;
    TurningScene truth(seed);
    parameters.core.visualUpdateBatchNoisePixels = truth.scene.pixelNoise;
    const double gravity = parameters.core.gravity;
    const int trailLength = parameters.core.cameraTrailLength;
    NullSpaceWatch filter(odometry::EKF::build(parameters));
    odometry::PoseTrailTracks store(parameters);
    auto visualUpdate = odometry::VisualUpdate::build(parameters);
    const odometry::CameraFrameList cameras = {&truth.scene.frame};

    filter.setInitialState(truth.position, truth.orientation, truth.velocity + Eigen::Vector3d(0.1, -0.1, 0.05), true,
                           0.2);
    filter.processImu(0.0, truth.rate(), Eigen::Vector3d(0, 0, gravity));
    filter.startWatching();
    store.addFrame(0, 0.0, 0.0);

    odometry::Output output;
    std::vector<std::size_t> candidates;
    std::vector<odometry::VisualUpdateTrack> used;
    const std::vector<odometry::SlamTrackPoint> noSlamPoints;
    const odometry::SlamTrackIndex noSlamTrackIndex;
    for (int n = 0; n < frames; ++n) {
        if (n > 0) {
            for (int k = 0; k < TurningScene::SAMPLES_PER_FRAME; ++k) {
                Eigen::Vector3d gyro, acc;
                truth.step(gravity, gyro, acc);
                filter.processImu(truth.t, gyro, acc);
                filter.normalizeQuaternions(true);
            }
        }
        // An update between the propagation and the visual update (the back
        // end's zero-velocity update at rest is one) moves the current pose,
        // not its linearisation point.
        if (n > 0) filter.velocityUpdate(truth.velocity, Eigen::Matrix3d::Identity() * 0.01);
        std::vector<tracker::Feature> features = truth.features();
        odometry::updateTrackStoreFromFrame(store, features, output, candidates, cameras, parameters, nullptr);
        odometry::VisualUpdateResult result;
        const odometry::VisualUpdateFrameInput input{cameras, features, candidates, noSlamPoints, noSlamTrackIndex};
        visualUpdate->update(filter, store, input, used, result, nullptr);
        const double next = truth.t + TurningScene::IMU_DT * TurningScene::SAMPLES_PER_FRAME;
        const int dropped = store.addFrame(n + 1, next, next);
        filter.augmentPoseTrail(dropped >= trailLength ? -1 : dropped - 1);
    }
    Watched watched{{filter.worst[0], filter.worst[1], filter.worst[2], filter.worst[3]}, filter.updates};
    return watched;
}

class FirstEstimateObservability : public testing::TestWithParam<unsigned> {};

TEST_P(FirstEstimateObservability, VisualJacobiansStayBlindToGlobalPositionAndHeading) {
    struct Case {
        Keys keys;
        double headingAbove; // the fixture shows the fault
        double headingBelow;
        int minUpdates;
    };
    // With the visual key alone the propagation moves the current pose's
    // heading direction away from the one at its first estimate; the tracks
    // stop fitting their first estimates and most are left out.
    const Case cases[] = {
        {{true, true}, 0.0, 1e-12, 50},
        {{false, false}, 1e-4, 1.0, 50},
        {{true, false}, 1e-4, 1.0, 10},
        {{false, true}, 1e-4, 1.0, 50},
    };
    for (const Case &c : cases) {
        const Watched w = watch(c.keys, GetParam(), 15);
        const std::string name = std::string("visual key ") + (c.keys.visual ? "on" : "off") + ", inertial key " +
                                 (c.keys.inertial ? "on" : "off");
        EXPECT_GE(w.updates, c.minUpdates) << name;
        // Global position is blind at any linearisation point.
        for (int axis = 0; axis < 3; ++axis) EXPECT_LT(w.worst[axis], 1e-12) << name << ", axis " << axis;
        EXPECT_GT(w.worst[3], c.headingAbove) << name;
        EXPECT_LT(w.worst[3], c.headingBelow) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, FirstEstimateObservability, testing::Values(1u, 2u));

} // namespace
