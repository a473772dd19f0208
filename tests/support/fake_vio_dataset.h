#ifndef ORVANTA_TESTS_SUPPORT_FAKE_VIO_DATASET_H
#define ORVANTA_TESTS_SUPPORT_FAKE_VIO_DATASET_H

// A calibration dataset with no recording behind it: cameras, frame times,
// IMU and motion-capture samples and a base calibration are set directly.
// Images are blank squares where `images` is on (and hasImage, when set,
// allows one), none otherwise; whatever looks at them must not need pixels.

#include "calibcore/calibration/calibration.h"
#include "calibcore/io/dataset_io.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace fake_vio {

class FakeVioDataset : public calibcore::VioDataset {
public:
    std::size_t cameraCount() const override { return cameras; }
    bool hasImu() const override { return imu || !gyro.empty(); }
    const std::vector<std::int64_t> &cameraTimestamps(int camera) const override {
        if (camera < 0 || std::size_t(camera) >= cameras) throw std::out_of_range("invalid unordered_map<K, T> key");
        return times;
    }
    const std::vector<std::int64_t> &frameTimestamps() const override { return times; }
    // The recorded stamps where given, the frame times otherwise.
    const std::vector<std::int64_t> &recordedFrameTimestamps() const override {
        return recorded.empty() ? times : recorded;
    }
    const calibcore::AccelDataList &accelerometerSamples() const override { return accel; }
    const calibcore::GyroDataList &gyroscopeSamples() const override { return gyro; }
    const std::vector<std::int64_t> &poseTimestamps() const override { return mocap_times; }
    const calibcore::PoseList &poses() const override { return mocap_poses; }
    std::int64_t poseTimeOffsetNs() const override { return 0; }
    std::vector<calibcore::DatasetImage> imagesAt(std::int64_t timestamp) override {
        if (!images) return {};
        std::vector<calibcore::DatasetImage> found(cameras);
        std::size_t frame = 0;
        while (frame < times.size() && times[frame] != timestamp) ++frame;
        for (std::size_t c = 0; c < cameras; ++c) {
            if (!hasImage || hasImage(frame, c)) {
                found[c].image = std::make_shared<calibcore::ManagedImage<std::uint16_t>>(imageSide, imageSide);
            }
        }
        return found;
    }
    void resolution(int &w, int &h) const override {
        w = width;
        h = height;
    }
    const calibcore::Calibration<double> *baseCalibration() const override { return base.get(); }

    std::size_t cameras = 2;
    // Reports an IMU even without samples.
    bool imu = false;
    std::vector<std::int64_t> times, recorded, mocap_times;
    calibcore::AccelDataList accel;
    calibcore::GyroDataList gyro;
    calibcore::PoseList mocap_poses;
    bool images = false;
    std::function<bool(std::size_t, std::size_t)> hasImage;
    // Side of the blank images handed out.
    std::size_t imageSide = 1;
    int width = 640, height = 480;
    std::shared_ptr<calibcore::Calibration<double>> base;
};

} // namespace fake_vio

#endif
