/*
 * Stands in for a tracker frame in tests that need an image size, a camera index and an
 * IMU-to-camera transform. The size and index are fixed at construction, while the transform
 * starts as the identity and can be changed through its public field or its setter, with the same
 * effect. The other setters drop their argument. The other getters repeat the size or index or
 * return constants.
 */
#ifndef ORVANTA_TESTS_SUPPORT_TEST_FRAME_H
#define ORVANTA_TESTS_SUPPORT_TEST_FRAME_H

#include "tracker/frame/frame.h"

#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <vector>

namespace test {

// A frame double: size, camera index and an IMU-to-camera transform the test sets.
class TestFrame : public tracker::Frame {
public:
    TestFrame(int width, int height, int cameraIndex = 0)
        : frameWidth(width), frameHeight(height), index(cameraIndex) {}
    Eigen::Matrix4d imuToCameraMatrix = Eigen::Matrix4d::Identity();

    int width() const override { return frameWidth; }
    int height() const override { return frameHeight; }
    int cameraIndex() const override { return index; }

    // Does nothing, so the input and output sizes both stay those of the constructor.
    void setWidth(int) override {}
    void setHeight(int) override {}
    void setImuToCamera(const Eigen::Matrix4d &transform) override { imuToCameraMatrix = transform; }
    void setExtraValue(std::optional<double>) override {}
    void setUndistorted(bool) override {}
    void setSourceIndex(int) override {}
    void setIsDepth(bool) override {}
    void setDepthScale(double) override {}
    void setTags(const std::vector<std::int64_t> &) override {}
    void setPresent(bool) override {}
    void setExposureTime(float) override {}
    void setGain(float) override {}
    // Leaves the transform as the test set it, so a frame that is reset keeps its pose relative to
    // the IMU.
    void reset() override {}
    void setFromInput(const orvanta::InputFrame &) override {}
    void copyFrom(const tracker::Frame &) override {}
    // Repeats the camera index: a frame built with index 1 is also at position 1.
    int framePosition() const override { return index; }
    int inputWidth() const override { return frameWidth; }
    int inputHeight() const override { return frameHeight; }
    Eigen::Matrix4d imuToCamera() const override { return imuToCameraMatrix; }
    tracker::RollingShutter rollingShutter() const override { return {}; }
    bool isUndistorted() const override { return false; }
    int sourceIndex() const override { return -1; }
    bool isDepth() const override { return false; }
    double depthScale() const override { return -1.0; }
    std::optional<float> exposureTime() const override { return std::nullopt; }
    std::optional<float> gain() const override { return std::nullopt; }

private:
    int frameWidth, frameHeight, index;
};

} // namespace test

#endif
