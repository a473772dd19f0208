#ifndef ORVANTA_CALIBCORE_CALIBRATION_CHECKERBOARD_H
#define ORVANTA_CALIBCORE_CALIBRATION_CHECKERBOARD_H

// The checkerboard's layout, shared by the detected and the externally
// supplied checkerboard.

#include "pattern_kinds.h"

#include <vector>

namespace calibcore {

struct CheckerboardGeometry {
    // Reads the four keys and writes the owner's corners and square centres.
    CheckerboardGeometry(const nlohmann::json &definition, CalibrationPattern &owner);
    // One list per corner row.
    std::vector<std::vector<int>> cornerRows() const;

    int targetCols, targetRows;
    double rowSpacingMeters, colSpacingMeters;
};

// Half-size of the sub-pixel window: half the closest horizontal neighbour
// distance (from at most 15 px), rounded.
int checkerboardRefinementWindow(const std::vector<cv::Point2f> &corners, int targetCols);

} // namespace calibcore

#endif
