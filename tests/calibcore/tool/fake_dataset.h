#ifndef ORVANTA_TESTS_CALIBCORE_TOOL_FAKE_DATASET_H
#define ORVANTA_TESTS_CALIBCORE_TOOL_FAKE_DATASET_H

// A dataset with given cameras, frame times and IMU flag, and no images.

#include "calibcore/calibration/calibration.h"
#include "calibcore/io/dataset_io.h"

#include <stdexcept>
#include <vector>

class FakeDataset : public calibcore::VioDataset {
public:
    FakeDataset(std::size_t cameras, std::vector<std::int64_t> frames, bool imu)
        : cameras(cameras), frames(std::move(frames)), imu(imu) {}

    std::size_t cameraCount() const override { return cameras; }
    bool hasImu() const override { return imu; }
    const std::vector<std::int64_t> &cameraTimestamps(int camera) const override {
        if (camera < 0 || static_cast<std::size_t>(camera) >= cameras) throw std::out_of_range("camera");
        return frames;
    }
    const std::vector<std::int64_t> &frameTimestamps() const override { return frames; }
    const std::vector<std::int64_t> &recordedFrameTimestamps() const override { return frames; }
    const calibcore::AccelDataList &accelerometerSamples() const override { return accel; }
    const calibcore::GyroDataList &gyroscopeSamples() const override { return gyro; }
    const std::vector<std::int64_t> &poseTimestamps() const override { return none; }
    const calibcore::PoseList &poses() const override { return poseList; }
    std::int64_t poseTimeOffsetNs() const override { return 0; }
    std::vector<calibcore::DatasetImage> imagesAt(std::int64_t) override { return {}; }
    void resolution(int &width, int &height) const override {
        width = 640;
        height = 480;
    }
    const calibcore::Calibration<double> *baseCalibration() const override { return nullptr; }

private:
    std::size_t cameras;
    std::vector<std::int64_t> frames;
    bool imu;
    calibcore::AccelDataList accel;
    calibcore::GyroDataList gyro;
    std::vector<std::int64_t> none;
    calibcore::PoseList poseList;
};

#endif
