#ifndef ORVANTA_CALIBCORE_CALIBRATION_TAG_CODE_READING_H
#define ORVANTA_CALIBCORE_CALIBRATION_TAG_CODE_READING_H

// The data bits of a tag whose corners are known, read against the code the
// grid puts at that place: a tag found where its neighbours predict it is
// trusted only when it shows its own code.

#include "apriltag_library.h"

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <optional>

namespace calibcore {

// How many data bits of the tag with these corners (in the grid's corner
// order) differ from `code`. None when no tag can be read there: part of it
// outside the image, too little contrast between its black border and the
// white around it, or a border that is not black.
std::optional<int> tagCodeDistance(const cv::Mat &gray, const std::array<Eigen::Vector2d, 4> &corners,
                                   const TagFamilyLayout &family, std::uint64_t code);

} // namespace calibcore

#endif
