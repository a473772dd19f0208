#ifndef ORVANTA_CALIBRATION_CAMERA_PARAMETERS_H
#define ORVANTA_CALIBRATION_CAMERA_PARAMETERS_H

namespace api {

// Intrinsics given with a frame, in pixels; -1 for a value the caller does
// not give (the calibration's is used then).
struct CameraParameters {
    double focalLengthX = -1;
    double focalLengthY = -1;
    double principalPointX = -1;
    double principalPointY = -1;
};

} // namespace api

#endif
