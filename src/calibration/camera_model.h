#ifndef ORVANTA_CALIBRATION_CAMERA_MODEL_H
#define ORVANTA_CALIBRATION_CAMERA_MODEL_H

// What a calibration says about one camera model: its id and its
// parameters. The projection itself (tracker::Camera) derives from this, so
// the names tracker::Camera::ModelId and tracker::Camera::Parameters hold
// too.

#include <cstdint>
#include <vector>

namespace calibration {

struct CameraModel {
    // Model ids as stored in calibrations and parameter records.
    enum ModelId : std::int32_t {
        PINHOLE = 0,
        KANNALA_BRANDT = 1,
        BROWN_CONRADY = 2,
        CYLINDRICAL = 3,
        OMNIDIR = 4,
    };

    struct Parameters {
        double focalLengthX = -1.0;
        double focalLengthY = -1.0;
        double principalPointX = -1.0;
        double principalPointY = -1.0;
        std::int32_t model = PINHOLE;
        // Model-specific order; see the model source files.
        std::vector<double> distortionCoefficients;
        // Full field of view that limits the models that use one.
        float fieldOfViewDegrees = 180.0f;
    };
};

} // namespace calibration

#endif
