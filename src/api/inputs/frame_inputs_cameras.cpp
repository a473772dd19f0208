/*
 * Fills each negative per-frame value from the calibration, then the principal point from the
 * image size, and finally turns the result by the camera's rotation code. The overload that
 * returns a value forwards to the one that writes into `resolved`, so both follow the same rules.
 * `resolved` is not touched until the focal length check has passed.
 */
#include "api/inputs/frame_inputs_cameras.h"

#include "util/base/error.h"

#include <tuple>
#include <utility>

namespace api {

tracker::Camera::Parameters resolveFrameIntrinsics(const tracker::Camera::Parameters &calibrated,
                                                   const CameraParameters &given, int width, int height,
                                                   int cameraIndex, const std::vector<std::int32_t> &rotations) {
    tracker::Camera::Parameters resolved;
    resolveFrameIntrinsics(calibrated, given, width, height, cameraIndex, rotations, resolved);
    return resolved;
}

void resolveFrameIntrinsics(const tracker::Camera::Parameters &calibrated, const CameraParameters &given, int width,
                            int height, int cameraIndex, const std::vector<std::int32_t> &rotations,
                            tracker::Camera::Parameters &resolved) {
    // Only a negative value counts as not given, so a principal point of 0 is kept.
    const auto pick = [](double value, double fallback) { return value < 0 ? fallback : value; };
    double fx = pick(given.focalLengthX, calibrated.focalLengthX);
    double fy = pick(given.focalLengthY, calibrated.focalLengthY);
    double cx = pick(given.principalPointX, calibrated.principalPointX);
    double cy = pick(given.principalPointY, calibrated.principalPointY);
    if (cx < 0) cx = width / 2.0;
    if (cy < 0) cy = height / 2.0;
    if (fx < 0 || fy < 0) util::throwError("No focal lengths found. Please provide values in calibration.json.");
    // A first element of -1 switches rotation off for all cameras, whatever the later elements
    // say.
    const bool rotationsOn = !rotations.empty() && rotations[0] != -1;
    if (rotationsOn && cameraIndex >= 0 && rotations.size() > static_cast<std::size_t>(cameraIndex)) {
        const double w = width;
        const double h = height;
        switch (rotations[static_cast<std::size_t>(cameraIndex)]) {
        case 1:
            // The pair is built from the old values before either is assigned. With width 480,
            // (300, 200) becomes (280, 300).
            std::tie(cx, cy) = std::make_pair(w - cy, cx);
            std::swap(fx, fy);
            break;
        case 2: std::tie(cx, cy) = std::make_pair(w - cx, h - cy); break;
        case 3:
            std::tie(cx, cy) = std::make_pair(cy, h - cx);
            std::swap(fx, fy);
            break;
        default: break;
        }
    }
    // The copy brings the distortion and model along, so it must precede the four assignments,
    // which it would otherwise undo.
    resolved = calibrated;
    resolved.focalLengthX = fx;
    resolved.focalLengthY = fy;
    resolved.principalPointX = cx;
    resolved.principalPointY = cy;
}

} // namespace api
