// Re-levelling a standing window: the turn itself, what it moves, and the
// windows it must leave alone.

#include "aft/window/standing_level.h"
#include "slam/map/map.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

// Checks the turn by its two defining properties instead of a stored matrix. For the level body,
// force (0.5, -0.3, 9.8) leans about 0.06 rad from vertical, and the turn's axis lies along (-0.3,
// -0.5, 0).
TEST(StandingLevel, TheTurnPutsTheMeasuredUpAxisVerticalAboutAHorizontalAxis) {
    struct Case {
        const char *name;
        Eigen::Matrix3d bodyToWorld;
        Eigen::Vector3d force;
    };
    const Eigen::Matrix3d headed = Eigen::AngleAxisd(1.2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Matrix3d tilted = Eigen::AngleAxisd(0.1, Eigen::Vector3d(1, 2, 0).normalized()).toRotationMatrix();
    const std::vector<Case> cases = {
        {"level body, leaning force", Eigen::Matrix3d::Identity(), {0.5, -0.3, 9.8}},
        {"headed body", headed, {0.2, 0.4, 9.7}},
        {"tilted and headed body", headed * tilted, {-0.6, 0.1, 9.9}},
    };
    for (const Case &c : cases) {
        const Eigen::Matrix3d turn = aft::levellingTurn(c.bodyToWorld, c.force);
        const Eigen::Vector3d up = turn * c.bodyToWorld * c.force.normalized();
        EXPECT_LT((up - Eigen::Vector3d::UnitZ()).norm(), 1e-9) << c.name;
        // A turn about a horizontal axis has no z part, so levelling adds no rotation about the
        // vertical, which an accelerometer cannot observe.
        const Eigen::AngleAxisd axis(turn);
        EXPECT_NEAR(axis.axis().z(), 0.0, 1e-9) << c.name;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A zero or NaN force has no usable direction, so the answer must be exactly no turn; a NaN
    // rotation would spread into whatever it is applied to.
    const std::vector<Eigen::Vector3d> carryNoTilt = {Eigen::Vector3d::Zero(), Eigen::Vector3d(nan, 0, 9.8)};
    for (const Eigen::Vector3d &force : carryNoTilt) {
        EXPECT_TRUE(aft::levellingTurn(headed, force).isIdentity()) << force.transpose();
    }
}

// Two standing key frames tilted 0.1 rad about x, a map point and a moving
// velocity; the accelerometer reads the true (level) gravity.
struct TiltedWindow {
    // The default member initialisers below run before this body, so the map already exists here.
    // Both key frames share one position and one lean.
    TiltedWindow() {
        const Eigen::Quaterniond lean(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX()));
        for (int id : {1, 2}) {
            slam::KeyFrame &keyFrame = map->addKeyFrame(id);
            keyFrame.pose = util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(1, 2, 3), lean);
            keyFrame.odometryPose = keyFrame.pose;
            map->addSpeedAndBias(id).velocity = Eigen::Vector3d(0, 0.1, 0);
        }
        map->keyFrame(2, false).previous = &map->keyFrame(1, false);
        // This link kind lets the window be turned; the test of windows left alone switches it to
        // VIO_FACTOR and expects no turn.
        map->addOdometryLink(1, 2).kind = slam::OdometryLink::RECOVERED_IMU_FACTOR;
        // The point sits 5 m straight above the key frames in the world, the offset (0, 0, 5) that
        // the body-frame check uses.
        map->addMapPoint(7).position = Eigen::Vector3d(1, 2, 8);
    }

    // Frames standing throughout, each with ten samples of the body's true
    // specific force.
    bool levelAfterFrames(int frames) {
        // The key frames lean by 0.1 rad; the body's true force is level.
        const Eigen::Vector3f levelForce(0.0f, 0.0f, 9.81f);
        bool turned = false;
        for (int frame = 0; frame < frames; ++frame) {
            for (int i = 0; i < 10; ++i) level->addSample(levelForce);
            // The call stands left of the ||, so it still runs on each frame after a turn has been
            // reported.
            turned = level->level(*map, true) || turned;
        }
        return turned;
    }

    std::unique_ptr<slam::Map> map = slam::Map::build();
    std::unique_ptr<aft::StandingLevel> level = aft::StandingLevel::build();
};

double tiltOf(const util::SE3d &pose) {
    // The z component of the body's up axis is the cosine of its tilt, whatever the heading.
    // Rounding can lift it just above 1, where acos would give NaN, hence the min.
    return std::acos(std::min(1.0, (pose.rotationMatrix() * Eigen::Vector3d::UnitZ()).z()));
}

TEST(StandingLevel, TurnsTheWholeWindowAboutItsOldestKeyFrame) {
    TiltedWindow window;
    ASSERT_TRUE(window.levelAfterFrames(2));
    for (const slam::KeyFrame &keyFrame : window.map->keyFrames()) {
        EXPECT_NEAR(tiltOf(keyFrame.pose), 0.0, 1e-6) << keyFrame.id;
        EXPECT_NEAR(tiltOf(keyFrame.odometryPose), 0.0, 1e-6) << keyFrame.id;
        // Both key frames sit at the pivot, so neither may shift.
        EXPECT_LT((keyFrame.pose.translation() - Eigen::Vector3d(1, 2, 3)).norm(), 1e-9);
    }
    // The body-frame view of the point and of the velocity is unchanged:
    // only the world turned under them.
    const Eigen::Matrix3d lean = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX()).toRotationMatrix();
    const Eigen::Matrix3d now = window.map->keyFrame(1, false).pose.rotationMatrix();
    const Eigen::Vector3d pointInBody = now.transpose() * (window.map->mapPoint(7).position - Eigen::Vector3d(1, 2, 3));
    EXPECT_LT((pointInBody - lean.transpose() * Eigen::Vector3d(0, 0, 5)).norm(), 1e-9);
    // A velocity is a direction, not a place, so it only rotates; the pivot's position plays no
    // part.
    const Eigen::Vector3d velocityInBody = now.transpose() * window.map->speedAndBias(2).velocity;
    EXPECT_LT((velocityInBody - lean.transpose() * Eigen::Vector3d(0, 0.1, 0)).norm(), 1e-9);
}

TEST(StandingLevel, ThePartOfTheForceTheWindowTakesForBiasIsNotTilt) {
    TiltedWindow window;
    // The samples read the leaning body's gravity plus the bias the window
    // estimates: the window is right as it is.
    const Eigen::Vector3d bias(0.3, -0.2, 0.1);
    for (int id : {1, 2}) window.map->speedAndBias(id).accelerometerBias = bias;
    const Eigen::Matrix3d lean = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX()).toRotationMatrix();
    // With the bias taken off, the lean carries this force back to vertical, so nothing is left to
    // level. Left in, the bias would look like roughly 0.037 rad of tilt, far above the tolerance
    // below.
    const Eigen::Vector3f reading = (lean.transpose() * Eigen::Vector3d(0, 0, 9.81) + bias).cast<float>();
    for (int frame = 0; frame < 3; ++frame) {
        for (int i = 0; i < 10; ++i) window.level->addSample(reading);
        window.level->level(*window.map, true);
    }
    EXPECT_NEAR(tiltOf(window.map->keyFrame(1, false).pose), 0.1, 1e-4);
}

TEST(StandingLevel, LeavesAWindowAloneThatMovedOrHoldsAMarginalPrior) {
    struct Case {
        const char *name;
        void (*prepare)(TiltedWindow &);
    };
    const std::vector<Case> cases = {
        {"factor recovered from a marginal prior",
         [](TiltedWindow &w) { w.map->odometryLink(1, 2).kind = slam::OdometryLink::VIO_FACTOR; }},
        {"dense marginal prior",
         [](TiltedWindow &w) {
             solver::MarginalPrior prior;
             prior.form = 1;
             prior.matrix = Eigen::MatrixXd::Identity(6, 6);
             prior.vector = Eigen::VectorXd::Zero(6);
             w.map->setDensePrior(prior, {{slam::VariableId::KEY_FRAME, 1}});
         }},
        {"moved before",
         [](TiltedWindow &w) {
             // One standing frame with a single sample, then a moving one. The final tilt check
             // also requires that this first call turned nothing.
             w.level->addSample(Eigen::Vector3f(0, 0, 9.81f));
             w.level->level(*w.map, true);
             w.level->level(*w.map, false);
         }},
    };
    for (const Case &c : cases) {
        TiltedWindow window;
        c.prepare(window);
        // Two standing frames are enough to turn an untouched window, so a refusal after three
        // comes from the prepared state, not from too few samples.
        EXPECT_FALSE(window.levelAfterFrames(3)) << c.name;
        EXPECT_NEAR(tiltOf(window.map->keyFrame(2, false).pose), 0.1, 1e-9) << c.name;
    }
}

} // namespace
