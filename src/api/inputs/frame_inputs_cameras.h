#ifndef ORVANTA_API_INPUTS_FRAME_INPUTS_CAMERAS_H
#define ORVANTA_API_INPUTS_FRAME_INPUTS_CAMERAS_H

// The intrinsics of a frame's camera: what the caller gave with the frame,
// completed from the calibration and then from the image size.

#include "calibration/camera_parameters.h"
#include "tracker/camera/camera.h"

#include <cstdint>
#include <vector>

namespace api {

// Negative given values take the calibration's; a principal point still
// unknown is the image centre; a focal length still unknown fails. With
// `rotations` on (first element not -1), the code of `cameraIndex` turns the
// intrinsics by quarter turns. Distortion and model are the calibration's.
tracker::Camera::Parameters resolveFrameIntrinsics(const tracker::Camera::Parameters &calibrated,
                                                   const CameraParameters &given, int width, int height,
                                                   int cameraIndex, const std::vector<std::int32_t> &rotations);
// The same into `resolved`, whose distortion list keeps its storage (frames
// resolve their intrinsics on every input).
void resolveFrameIntrinsics(const tracker::Camera::Parameters &calibrated, const CameraParameters &given, int width,
                            int height, int cameraIndex, const std::vector<std::int32_t> &rotations,
                            tracker::Camera::Parameters &resolved);

} // namespace api

#endif
