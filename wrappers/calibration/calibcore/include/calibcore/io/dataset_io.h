#ifndef ORVANTA_CALIBCORE_IO_DATASET_IO_H
#define ORVANTA_CALIBCORE_IO_DATASET_IO_H

// What the calibration tool reads from its input, whatever that input is: the
// cameras, their frame timestamps and images, IMU samples, reference poses,
// the shared image size and an optional starting calibration. All times are
// signed 64-bit nanoseconds.

#include "util/math/se3.h"

#include <Eigen/Core>
#include <Eigen/StdVector>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace calibcore {

template <class Scalar>
struct Calibration;

// What the run hands to the dataset loader.
struct LoadDatasetArgs {
    std::string dataset_path;
    bool preload_images = false;
    double shift_frame_timestamps_seconds = 0.0;
    // >= 0: an image equal to the previous kept image of its camera (within
    // this tolerance) comes back with every pixel 0; negative: no test.
    double duplicate_image_tolerance = -1.0;
    std::string base_calibration_path;
    std::string pose_name;
    std::string video_filter;
};

// One accelerometer sample (m/s²).
struct AccelData {
    std::int64_t timestamp_ns = 0;
    Eigen::Vector3d data = Eigen::Vector3d::Zero();
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// One gyroscope sample (rad/s).
struct GyroData {
    std::int64_t timestamp_ns = 0;
    Eigen::Vector3d data = Eigen::Vector3d::Zero();
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

using AccelDataList = std::vector<AccelData, Eigen::aligned_allocator<AccelData>>;
using GyroDataList = std::vector<GyroData, Eigen::aligned_allocator<GyroData>>;
using PoseList = std::vector<util::SE3<double>, Eigen::aligned_allocator<util::SE3<double>>>;

// An owned single-channel image with tightly packed rows.
template <class Pixel>
struct ManagedImage {
    ManagedImage(std::size_t width, std::size_t height)
        : stride(width * sizeof(Pixel)), pixels(width * height), width(width), height(height) {}
    Pixel &operator()(std::size_t x, std::size_t y) { return pixels[y * width + x]; }
    const Pixel &operator()(std::size_t x, std::size_t y) const { return pixels[y * width + x]; }
    Pixel *data() { return pixels.data(); }
    const Pixel *data() const { return pixels.data(); }

    std::size_t stride; // bytes per row
    std::vector<Pixel> pixels;
    std::size_t width;
    std::size_t height;
};

// One camera's image of one frame.
struct DatasetImage {
    std::shared_ptr<ManagedImage<std::uint16_t>> image;
    // Passed along untouched by every consumer.
    std::uint8_t reserved[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    // Image sets decoded before this one, or -1 when not counted.
    std::int32_t sequence = -1;
};

class VioDataset {
public:
    virtual ~VioDataset() = default;
    virtual std::size_t cameraCount() const = 0;
    virtual bool hasImu() const = 0;
    // The frames at which that camera carries an image; an index without an
    // entry throws std::out_of_range.
    virtual const std::vector<std::int64_t> &cameraTimestamps(int camera) const = 0;
    // Strictly increasing.
    virtual const std::vector<std::int64_t> &frameTimestamps() const = 0;
    // Parallel to frameTimestamps: each frame's time as recorded.
    virtual const std::vector<std::int64_t> &recordedFrameTimestamps() const = 0;
    virtual const AccelDataList &accelerometerSamples() const = 0;
    virtual const GyroDataList &gyroscopeSamples() const = 0;
    virtual const std::vector<std::int64_t> &poseTimestamps() const = 0;
    virtual const PoseList &poses() const = 0;
    virtual std::int64_t poseTimeOffsetNs() const = 0;
    // One image per camera, or empty when a frame cannot be read. Timestamps
    // come from frameTimestamps, in increasing order unless preloaded.
    virtual std::vector<DatasetImage> imagesAt(std::int64_t timestamp) = 0;
    virtual void resolution(int &width, int &height) const = 0;
    // Null when none was loaded.
    virtual const Calibration<double> *baseCalibration() const = 0;
};

// 8-bit gray pixels stored in the high byte of 16-bit ones.
std::shared_ptr<ManagedImage<std::uint16_t>> widenGrayImage(const std::uint8_t *pixels, std::size_t width,
                                                            std::size_t height);

} // namespace calibcore

#endif
