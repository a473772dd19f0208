#ifndef ORVANTA_CALIBCORE_CALIBRATION_CORNER_MAPS_H
#define ORVANTA_CALIBCORE_CALIBRATION_CORNER_MAPS_H

// The per-image maps of the camera phase.

#include "calibcore/calibration/corner_records.h"

#include <map>
#include <unordered_map>

namespace calibcore {

// Accepted (or rejected) corners per image.
using CornerMap = std::unordered_map<FrameCameraKey, ImageCorners, FrameCameraKeyHash>;
// One initial target pose per image, by time then camera.
using InitialPoseMap = std::map<FrameCameraKey, InitialPose>;

} // namespace calibcore

#endif
