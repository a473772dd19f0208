#ifndef ORVANTA_TYPES_H
#define ORVANTA_TYPES_H

// Public value types of the native interface. Quaternions are Hamilton
// quaternions stored x, y, z, w; orientations rotate local into world
// coordinates; matrices are std::arrays of rows.

#include "orvanta/export.h"

#include <array>
#include <cstdint>

namespace orvanta {

struct Vector3d {
    double x, y, z;
};

struct Vector3f {
    float x, y, z;
};

// Stored x, y, z, w (scalar last).
struct Quaternion {
    double x, y, z, w;
};

struct PixelCoordinates {
    float x, y;
};

struct WgsCoordinates {
    double latitude; // degrees
    double longitude; // degrees
    double altitude; // metres
};

struct ORVANTA_EXPORT Pose {
    double time;
    Vector3d position;
    Quaternion orientation; // local-to-world

    // Local-to-world 4x4 matrix, rows first.
    std::array<std::array<double, 4>, 4> asMatrix() const;
    // The rotation block is used as given (not orthonormalised).
    static Pose fromMatrix(double time, const std::array<std::array<double, 4>, 4> &localToWorld);
};

enum class TrackingStatus : std::int32_t { INIT = 0, TRACKING = 1, LOST_TRACKING = 2 };

enum class GnssVioOutputStatus : std::int32_t { VIO = 0, GNSS = 1, VPS = 2 };

enum class ColorFormat : std::int32_t {
    NONE = 0,
    GRAY = 1,
    RGB = 2,
    RGBA = 3,
    RGBA_OTHER = 4,
    BGR = 5,
    BGRA = 6,
    GRAY16 = 7,
    GRAY_FLOAT32 = 8,
    ENCODED_H264 = 9,
    TWO_CHANNEL = 10,
};

struct MonocularFeature {
    std::int32_t id;
    PixelCoordinates point;
};

struct StereoFeature {
    std::int32_t id;
    PixelCoordinates firstPoint;
    PixelCoordinates secondPoint;
};

// A camera ray matched to a point, for visual positioning: in the local
// frame, or in WGS-84 coordinates.
struct CameraRayTo3DMatch {
    Vector3d ray;
    Vector3d point;
};

struct CameraRayToWgsMatch {
    Vector3d ray;
    WgsCoordinates point;
};

// Report of automatic exposure to the caller's callback.
struct AutoExposureOutput {
    std::int32_t brightnessError; // target minus measured brightness
    std::uint8_t brightness; // measured
    std::uint32_t exposureTimeMicros[2];
    std::uint32_t gain[2];
    double time;
    std::int32_t cameraIndex;
};

} // namespace orvanta

#endif
