/*
 * Turns the calibration's camera records into tables that the session reads by frame index. The
 * constructor does the main work: it settles which camera feeds which frame, turns the extrinsics
 * of rotated images, checks and scales the intrinsics, and fills timing settings that the
 * parameters leave at 0. Missing or invalid intrinsics and bad camera indices throw there, before
 * an object exists. The lookups then go from the frame index through the frame-to-camera list to
 * tables indexed by camera, and nothing changes after construction.
 */
#include "api/records/calibration_view.h"

#include "parameters/parameters.h"
#include "util/base/error.h"

#include <cmath>

namespace api {
namespace {

// Quarter turn of the image about the optical axis for a rotation code.
Eigen::Matrix4d imageRotation(int code) {
    // Code 0 and codes without a case keep the identity. With code 1 a camera point (x, y, z)
    // becomes (-y, x, z), so the depth is untouched.
    Eigen::Matrix4d rotation = Eigen::Matrix4d::Identity();
    switch (code) {
    case 1: rotation.topLeftCorner<2, 2>() << 0, -1, 1, 0; break;
    case 2: rotation.topLeftCorner<2, 2>() << -1, 0, 0, -1; break;
    case 3: rotation.topLeftCorner<2, 2>() << 0, 1, -1, 0; break;
    default: break;
    }
    return rotation;
}

// `notGiven` is the value the calibration reader leaves in a field the
// calibration does not give: named as missing, not as that placeholder.
void checkAndScale(std::size_t cameraIndex, const char *name, double &value, double notGiven, double scale) {
    if (value == notGiven) {
        util::throwError("Camera %ld has no %s: the calibration must give it", static_cast<long>(cameraIndex), name);
    }
    // Written so that NaN fails too; a denormal value is as unusable as 0.
    if (!(value > 0) || !std::isnormal(value)) {
        util::throwError("Camera %ld has invalid %s (%f)", static_cast<long>(cameraIndex), name, value);
    }
    // Scaled in place, so a value must pass through here once: 600 at scale 0.5 becomes 300, and a
    // second pass would give 150.
    value *= scale;
}

class CalibrationImpl : public Calibration {
public:
    CalibrationImpl(const std::vector<CameraCalibration> &cameraCalibrations, const std::vector<double> &cameraScales,
                    odometry::Parameters &parameters) {
        const std::size_t cameraCount = cameraCalibrations.size();
        const std::vector<std::int32_t> &frameToCameraInd = parameters.core.frameToCameraInd;
        // A lone 0 stands for the one-to-one mapping, not for camera 0 alone: with two cameras it
        // gives {0, 1}. An explicit {1, 0} swaps them.
        if (frameToCameraInd.size() == 1 && frameToCameraInd[0] == 0) {
            for (std::size_t i = 0; i < cameraCount; ++i) frameToCamera.push_back(i);
        } else {
            for (std::int32_t index : frameToCameraInd) {
                if (index < 0 || static_cast<std::size_t>(index) >= cameraCount) {
                    util::throwError("Invalid index %d in `frameToCameraInd`. Calibration has %zu cameras.", index,
                                     cameraCount);
                }
                frameToCamera.push_back(static_cast<std::size_t>(index));
            }
        }

        const std::vector<std::int32_t> &rotations = parameters.tracker.cameraRotations;
        // A first entry of -1 switches rotation off for all cameras; cameras beyond the end of a
        // shorter list keep their orientation.
        const bool rotationsOn = !rotations.empty() && rotations[0] != -1;
        double shiftSum = 0;
        double rollTimeSum = 0;
        bool anyRollTime = false;
        for (std::size_t i = 0; i < cameraCount; ++i) {
            CameraCalibration camera = cameraCalibrations[i];
            shiftSum += camera.imuToCameraShiftSeconds;
            rollTimeSum += camera.shutterRollTimeSeconds;
            anyRollTime |= camera.shutterRollTimeSeconds != 0;
            if (parameters.core.outputCameraPose && i == 0) {
                // Written before the rotation below, so the output pose refers to the camera as
                // calibrated, not to the turned image.
                Eigen::Map<Eigen::Matrix4d>(parameters.imuToOutput.data()) = camera.imuToCamera;
            }
            const double scale = cameraScales.at(i);
            int width = camera.imageWidth;
            if (rotationsOn && i < rotations.size()) {
                const int code = rotations[i];
                // Multiplied from the left: the turn acts on camera coordinates and so turns the
                // translation along with the orientation.
                camera.imuToCamera = imageRotation(code) * camera.imuToCamera;
                // An odd code is a quarter turn, so the height becomes the width: 640x480 at scale
                // 0.5 is then expected to be 240 wide instead of 320.
                if (code % 2 != 0) width = camera.imageHeight;
            }
            scaledWidths.push_back(static_cast<int>(std::lround(width * scale)));
            calibration::CameraModel::Parameters &intrinsics = camera.intrinsics;
            const calibration::CameraModel::Parameters notGiven;
            checkAndScale(i, "focalLengthX", intrinsics.focalLengthX, notGiven.focalLengthX, scale);
            checkAndScale(i, "focalLengthY", intrinsics.focalLengthY, notGiven.focalLengthY, scale);
            checkAndScale(i, "principalPointX", intrinsics.principalPointX, notGiven.principalPointX, scale);
            checkAndScale(i, "principalPointY", intrinsics.principalPointY, notGiven.principalPointY, scale);
            imuToCamera.push_back(camera.imuToCamera);
            rollingShutters.push_back({camera.shutterRollTimeSeconds, camera.rollingShutterLeftToRight});
            cameras.push_back(camera);
        }
        // NaN != 0 too, so a NaN sum is applied as well.
        if (shiftSum != 0 && parameters.core.imuToCameraShiftSeconds == 0) {
            // The mean counts cameras without a shift too: 0.004 and 0 give 0.002. With no cameras
            // the sum stays 0, so this division is not reached.
            parameters.core.imuToCameraShiftSeconds = shiftSum / static_cast<double>(cameraCount);
        }
        // Likewise the roll time, which a configuration that sets it keeps.
        if (anyRollTime && parameters.core.rollingShutterTime == 0) {
            parameters.core.rollingShutterTime = rollTimeSum / static_cast<double>(cameraCount);
        }
    }

    Eigen::Matrix4d extrinsics(std::size_t frameIndex) const override {
        if (frameIndex >= frameToCamera.size()) {
            util::throwError("Cannot get extrinsics for frame %zu / %zu.", frameIndex, frameToCamera.size());
        }
        return imuToCamera[frameToCamera[frameIndex]];
    }

    // The record holds scaled intrinsics and turned extrinsics, but the image width and height as
    // calibrated. The reference is valid as long as this object.
    const CameraCalibration &camera(std::size_t frameIndex) const override {
        if (frameIndex >= frameToCamera.size()) {
            util::throwError("Cannot get camera for frame %zu / %zu.", frameIndex, frameToCamera.size());
        }
        return cameras[frameToCamera[frameIndex]];
    }

    void checkResolution(std::size_t frameIndex, int width, int height) const override {
        if (frameIndex >= frameToCamera.size()) return;
        const std::size_t cameraIndex = frameToCamera[frameIndex];
        if (cameraIndex >= scaledWidths.size()) return;
        const int expected = scaledWidths[cameraIndex];
        // A negative expected width turns the check off for that camera.
        if (expected >= 0 && width != expected) {
            util::throwError("Camera #%d frame resolution %dx%d does not match scaled calibration.json inputWidth: %d.",
                             static_cast<int>(cameraIndex), width, height, expected);
        }
    }

    const Transforms &allExtrinsics() const override { return imuToCamera; }
    const std::vector<tracker::RollingShutter> &allRollingShutters() const override { return rollingShutters; }
    const std::vector<std::size_t> &allFrameToCamera() const override { return frameToCamera; }

private:
    Transforms imuToCamera;
    std::vector<tracker::RollingShutter> rollingShutters;
    std::vector<CameraCalibration> cameras;
    // Indexed by frame; its values index the other four tables, which have one entry per camera.
    std::vector<std::size_t> frameToCamera;
    std::vector<int> scaledWidths;
};

} // namespace

Calibration::~Calibration() = default;

// Besides the fields named in the header, this can set the parameters' `rollingShutterTime` when
// that is exactly 0.
std::unique_ptr<Calibration> Calibration::create(const std::vector<CameraCalibration> &cameraCalibrations,
                                                 const std::vector<double> &cameraScales,
                                                 odometry::Parameters &parameters) {
    return std::make_unique<CalibrationImpl>(cameraCalibrations, cameraScales, parameters);
}

} // namespace api
