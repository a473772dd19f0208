/*
 * Keeps, per camera index, the camera object and its camera-to-output transform, all guarded by
 * one mutex. getOrCreateCamera fills the calibration cameras on demand, setOutputCamera stores
 * cameras supplied from outside, and readers take copies under the lock. Tables grow to the
 * highest index used, so an entry below it can still hold a null camera.
 */
#include "api/outputs/camera_cache.h"

#include "util/base/error.h"

#include <Eigen/LU>

namespace api {
namespace {

// Copies element by element because Eigen stores matrices by column by default, while Matrix4 is
// indexed by row first.
CameraCache::Matrix4 toRows(const Eigen::Matrix4d &matrix) {
    CameraCache::Matrix4 rows;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) rows[r][c] = matrix(r, c);
    return rows;
}

Eigen::Matrix4d fromRows(const CameraCache::Matrix4 &rows) {
    Eigen::Matrix4d matrix;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) matrix(r, c) = rows[r][c];
    return matrix;
}

template <class T>
void growTo(std::vector<T> &table, std::size_t size) {
    // Never shrinks, so a call for a low index keeps the entries above it.
    if (table.size() < size) table.resize(size);
}

// Compares exactly, without tolerance. The camera model and field of view are left out because
// getOrCreateCamera takes them from the calibration and the constructor, not from the caller's
// intrinsics.
bool sameIntrinsics(const tracker::Camera::Parameters &a, const tracker::Camera::Parameters &b) {
    return a.focalLengthX == b.focalLengthX && a.focalLengthY == b.focalLengthY &&
           a.principalPointX == b.principalPointX && a.principalPointY == b.principalPointY &&
           a.distortionCoefficients == b.distortionCoefficients;
}

} // namespace

CameraCache::CameraCache(const Calibration &calibration, const Eigen::Matrix4d &imuToOutput,
                         bool outputCamerasFromFrames, float cameraFieldOfViewDegrees)
    : calibration(calibration), imuToOutput(imuToOutput), outputCamerasFromFrames(outputCamerasFromFrames),
      fieldOfViewDegrees(cameraFieldOfViewDegrees) {}

// Without `rebuild`, a cached camera is returned whatever intrinsics are passed. If camera 0 was
// made with focal length 500 and the call passes 510, the old camera comes back; with `rebuild` a
// new one replaces it.
std::shared_ptr<const tracker::Camera> CameraCache::getOrCreateCamera(int cameraIndex,
                                                                      const tracker::Camera::Parameters &intrinsics,
                                                                      int width, int height, bool rebuild) {
    // Has to precede the cast, which would turn -1 into a huge index.
    ORVANTA_ASSERT(cameraIndex >= 0, 302);
    const std::size_t k = static_cast<std::size_t>(cameraIndex);
    std::shared_ptr<CameraImpl> cached;
    bool sameSource = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        growTo(tables.calibrationCameras, k + 1);
        growTo(tables.cameraToOutput, k + 1);
        growTo(sources, k + 1);
        // Grown only in this mode, because copyOutputCameras takes a non-empty outputCameras table
        // as the one to publish.
        if (outputCamerasFromFrames) growTo(tables.outputCameras, k + 1);
        cached = tables.calibrationCameras[k];
        const Source &source = sources[k];
        sameSource = source.width == width && source.height == height && sameIntrinsics(source.intrinsics, intrinsics);
    }
    // Frames that pass their intrinsics each time mostly pass the same ones:
    // a camera is made (and allocated) only when they change.
    if (cached && (!rebuild || sameSource)) return cached->camera;
    // The camera is built without holding the mutex, so other callers are not kept waiting. Two
    // threads that both miss each build one, and the later store stays in the table.
    const CameraCalibration &record = calibration.camera(k);

    tracker::Camera::Parameters description;
    description.focalLengthX = intrinsics.focalLengthX;
    description.focalLengthY = intrinsics.focalLengthY;
    description.principalPointX = intrinsics.principalPointX;
    description.principalPointY = intrinsics.principalPointY;
    description.distortionCoefficients = intrinsics.distortionCoefficients;
    description.model = record.intrinsics.model;
    description.fieldOfViewDegrees = fieldOfViewDegrees;
    auto camera = std::make_shared<CameraImpl>(tracker::Camera::create(description, width, height));
    // Chains camera to IMU to output; the calibration stores the opposite direction, hence the
    // inverse.
    const Matrix4 cameraToOutput = toRows(imuToOutput * record.imuToCamera.inverse());
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Index k is still valid after the lock was released, as growTo never shrinks the tables.
        // Storing all three together keeps the camera, its transform and its source description
        // consistent for readers.
        tables.calibrationCameras[k] = camera;
        tables.cameraToOutput[k] = cameraToOutput;
        sources[k] = {intrinsics, width, height};
    }
    return camera->camera;
}

void CameraCache::setOutputCamera(int cameraIndex, std::shared_ptr<CameraImpl> camera, const Matrix4 &cameraToOutput) {
    ORVANTA_ASSERT(cameraIndex >= 0, 303);
    const std::size_t k = static_cast<std::size_t>(cameraIndex);
    std::lock_guard<std::mutex> lock(mutex);
    growTo(tables.outputCameras, k + 1);
    growTo(tables.cameraToOutput, k + 1);
    tables.outputCameras[k] = std::move(camera);
    tables.cameraToOutput[k] = cameraToOutput;
}

// The copy shares the camera objects by pointer, but later growth or replacement in the cache does
// not affect it.
CameraCache::Tables CameraCache::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    return tables;
}

void CameraCache::copyOutputCameras(std::vector<Matrix4> &cameraToOutput,
                                    std::vector<std::shared_ptr<const orvanta::Camera>> &cameras) const {
    std::lock_guard<std::mutex> lock(mutex);
    cameraToOutput.assign(tables.cameraToOutput.begin(), tables.cameraToOutput.end());
    // The choice is for the whole table, not per index: if only output camera 1 has been set, the
    // result is a null camera 0 followed by camera 1, with no fallback to the calibration camera.
    const auto &source = tables.outputCameras.empty() ? tables.calibrationCameras : tables.outputCameras;
    cameras.assign(source.begin(), source.end());
}

CameraCache::Matrix4 CameraCache::applyCameraRotation(const Matrix4 &cameraToOutput, const CameraImpl &camera) {
    Eigen::Matrix4d rotation = Eigen::Matrix4d::Identity();
    // The transpose of a rotation matrix is its inverse. Multiplied on the right, it undoes the
    // camera's rotation before cameraToOutput applies, and the translation stays the same: (1, 2,
    // 3) remains (1, 2, 3).
    rotation.topLeftCorner<3, 3>() = camera.camera->rotation().transpose();
    return toRows(fromRows(cameraToOutput) * rotation);
}

} // namespace api
