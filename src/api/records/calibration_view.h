#ifndef ORVANTA_API_RECORDS_CALIBRATION_VIEW_H
#define ORVANTA_API_RECORDS_CALIBRATION_VIEW_H

// The session's read-only view of the calibrated cameras: per frame index of
// an input, its calibration camera, IMU-to-camera transform and scaled
// record, and whether an image size matches the scaled calibration.

#include "calibration/camera_calibration.h"
#include "tracker/frame/frame.h"

#include <Eigen/Core>
#include <Eigen/StdVector>

#include <cstddef>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace api {

class Calibration {
public:
    using Transforms = std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>>;

    virtual Eigen::Matrix4d extrinsics(std::size_t frameIndex) const = 0;
    virtual const CameraCalibration &camera(std::size_t frameIndex) const = 0;
    // Only the width is compared; indices without a camera pass.
    virtual void checkResolution(std::size_t frameIndex, int width, int height) const = 0;
    virtual const Transforms &allExtrinsics() const = 0;
    virtual const std::vector<tracker::RollingShutter> &allRollingShutters() const = 0;
    virtual const std::vector<std::size_t> &allFrameToCamera() const = 0;
    virtual ~Calibration();

    // `cameraScales` has one entry per camera. May set the record's
    // `imuToOutput` (first camera as output) and `imuToCameraShiftSeconds`
    // (mean of the cameras' shifts, when the record's is exactly 0).
    static std::unique_ptr<Calibration> create(const std::vector<CameraCalibration> &cameraCalibrations,
                                               const std::vector<double> &cameraScales,
                                               odometry::Parameters &parameters);
};

} // namespace api

#endif
