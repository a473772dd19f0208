#ifndef ORVANTA_CALIBCORE_CAMERA_CAMERA_PARAM_NAMES_H
#define ORVANTA_CALIBCORE_CAMERA_CAMERA_PARAM_NAMES_H

// The names of a calibration camera's parameters, in parameter order, for
// messages that point at single parameters.

#include "calibcore/camera/camera_variant.h"

#include <string>
#include <vector>

namespace calibcore {

// fx, fy, cx, cy, then the model's own coefficients.
std::vector<std::string> cameraParamNames(const CameraVariant &camera);

} // namespace calibcore

#endif
