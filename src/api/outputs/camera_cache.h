#ifndef ORVANTA_API_OUTPUTS_CAMERA_CACHE_H
#define ORVANTA_API_OUTPUTS_CAMERA_CACHE_H

// One camera model per camera index (the frame's index in its set), made
// from the intrinsics of the first frame of that index, with the public
// camera of the index and the camera-to-output transform that outputs carry.
// Frame inputs grow the tables on the input thread while the output
// conversion copies them on the odometry thread: one lock guards both.

#include "api/public/camera_impl.h"
#include "api/records/calibration_view.h"
#include "tracker/camera/camera.h"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

namespace api {

class CameraCache {
public:
    using Matrix4 = std::array<std::array<double, 4>, 4>; // rows first

    struct Tables {
        std::vector<std::shared_ptr<CameraImpl>> calibrationCameras;
        // Grown only when output cameras come from the frames.
        std::vector<std::shared_ptr<CameraImpl>> outputCameras;
        std::vector<Matrix4> cameraToOutput;
    };

    // The calibration view must outlive the cache.
    CameraCache(const Calibration &calibration, const Eigen::Matrix4d &imuToOutput, bool outputCamerasFromFrames,
                float cameraFieldOfViewDegrees);

    // The cached camera of the index unless `rebuild`; the model id comes
    // from the calibration. Fails for an index without a calibration camera,
    // also when a camera is cached. A rebuild with the intrinsics and size
    // the cached camera was made from returns that camera.
    std::shared_ptr<const tracker::Camera> getOrCreateCamera(int cameraIndex,
                                                             const tracker::Camera::Parameters &intrinsics, int width,
                                                             int height, bool rebuild);

    // Stores an output camera (one with its own rectifying rotation, say)
    // and its camera-to-output transform.
    void setOutputCamera(int cameraIndex, std::shared_ptr<CameraImpl> camera, const Matrix4 &cameraToOutput);

    // A consistent copy for one output.
    Tables snapshot() const;

    // What one output carries, copied into the caller's vectors (which keep
    // their capacity): the output cameras when any were set, else the
    // calibration cameras, index for index, and the camera-to-output table.
    void copyOutputCameras(std::vector<Matrix4> &cameraToOutput,
                           std::vector<std::shared_ptr<const orvanta::Camera>> &cameras) const;

    // `cameraToOutput` followed by the inverse of the camera's rectifying rotation.
    static Matrix4 applyCameraRotation(const Matrix4 &cameraToOutput, const CameraImpl &camera);

private:
    const Calibration &calibration;
    const Eigen::Matrix4d imuToOutput;
    const bool outputCamerasFromFrames;
    const float fieldOfViewDegrees;
    mutable std::mutex mutex;
    Tables tables;
    // What each calibration camera was made from.
    struct Source {
        tracker::Camera::Parameters intrinsics;
        int width = 0;
        int height = 0;
    };
    std::vector<Source> sources;
};

} // namespace api

#endif
