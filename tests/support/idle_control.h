/*
 * Gives sessions an odometry object whose overrides discard their arguments and return at once.
 * None of them stores anything, so the calls may come in any order and number, and no result ever
 * builds up from them.
 */
#ifndef ORVANTA_TESTS_SUPPORT_IDLE_CONTROL_H
#define ORVANTA_TESTS_SUPPORT_IDLE_CONTROL_H

// Odometry that takes every input and does nothing, so that what a test,
// benchmark or fuzz target exercises is the session's own checks and copies.

#include "odometry/control/control.h"
#include "odometry/records/vps_sample.h"

#include <memory>
#include <optional>
#include <string>

namespace test {

// A pure virtual function added to the base class needs an empty override here too, or this class
// can no longer be instantiated.
class IdleControl : public odometry::Control {
public:
    void connectDebugAPI(odometry::DebugAPI &) override {}
    std::string statusString() override { return {}; }
    void resetBackEnd(bool) override {}
    void addGyro(double, const Eigen::Vector3d &) override {}
    void addAcc(double, const Eigen::Vector3d &) override {}
    void addBarometer(double, double, std::optional<double>) override {}
    void addMagnetometer(double, const Eigen::Vector3d &) override {}
    void addWorldMagneticField(double, const Eigen::Vector3d &) override {}
    void addVelocity(double, const Eigen::Vector3d &, const Eigen::Matrix3d &) override {}
    void addSpeed(double, double, double) override {}
    void addLidar(std::shared_ptr<util::LidarSample>) override {}
    void addAltitude(double, float) override {}
    void addHeading(double, float) override {}
    void addVpsSample(const odometry::VpsSample &) override {}
    void addPoseSample(const slam::PoseSampleMaybeWgs &) override {}
    void flushFrontEndOutputs() override {}
    // The frame set is not queued: this call's share of its ownership ends on return.
    void addFrame(std::shared_ptr<tracker::FrameSet>) override {}
    void addTrigger(double, int) override {}
};

} // namespace test

#endif
