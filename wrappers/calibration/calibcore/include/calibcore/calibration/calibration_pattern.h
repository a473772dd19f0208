#ifndef ORVANTA_CALIBCORE_CALIBRATION_CALIBRATION_PATTERN_H
#define ORVANTA_CALIBCORE_CALIBRATION_CALIBRATION_PATTERN_H

// The calibration target: its 3D corners, a detector naming the corners it
// finds in an image by corner id, and the lists of corners on one straight
// line. Built from the target definition JSON text.

#include "calibcore/calibration/corner_records.h"
#include "calibcore/io/dataset_io.h"

#include <Eigen/Core>
#include <Eigen/StdVector>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace calibcore {

using Vector4dList = std::vector<Eigen::Vector4d, Eigen::aligned_allocator<Eigen::Vector4d>>;

// One target object per detection thread; detectCorners touches only its own
// object and the two records.
struct AbstractCalibrationPattern {
    virtual ~AbstractCalibrationPattern() = default;
    // Clears both records, then fills them. Only the custom kinds look at the
    // time and camera; the others only at the image.
    virtual void detectCorners(const std::shared_ptr<ManagedImage<std::uint16_t>> &image, DetectedCorners &accepted,
                               DetectedCorners &rejected, std::int64_t timestampNs, int cameraIndex) = 0;
    // Corner ids on one straight line of the target, in order along it.
    virtual std::vector<std::vector<int>> collinearCornerIds() = 0;
};

class CalibrationPattern {
public:
    // Builds one target so that the geometry lists are filled; a definition
    // the target refuses throws here.
    explicit CalibrationPattern(const std::string &patternJson);
    ~CalibrationPattern();

    // A new, independent target of the stored definition. Rewrites the two
    // lists (same content each time): do not call while another thread reads
    // them.
    std::unique_ptr<AbstractCalibrationPattern> makePattern();

    // Homogeneous (x, y, z, 1), metres, target frame; element k is corner id k.
    Vector4dList corners3d;
    // Extra points of the target's drawing (per kind; see the kinds).
    Vector4dList auxiliaryPoints3d;

private:
    struct Definition;
    std::unique_ptr<Definition> definition;
};

} // namespace calibcore

#endif
