#ifndef ORVANTA_TESTS_CALIBCORE_TOOL_FAKE_DATASET_H
#define ORVANTA_TESTS_CALIBCORE_TOOL_FAKE_DATASET_H

// A dataset with given cameras, frame times and IMU flag, and no images.

#include "support/fake_vio_dataset.h"

#include <vector>

class FakeDataset : public fake_vio::FakeVioDataset {
public:
    FakeDataset(std::size_t camera_count, std::vector<std::int64_t> frames, bool with_imu) {
        cameras = camera_count;
        times = std::move(frames);
        imu = with_imu;
    }
};

#endif
