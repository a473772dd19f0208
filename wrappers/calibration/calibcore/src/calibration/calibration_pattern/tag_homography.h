#ifndef ORVANTA_CALIBCORE_CALIBRATION_TAG_HOMOGRAPHY_H
#define ORVANTA_CALIBCORE_CALIBRATION_TAG_HOMOGRAPHY_H

// Plane-to-image homographies of the grid's tags: exact through one tag's
// four corners, least squares through the corners of several. Small and
// direct: a grid of tags needs dozens of them per image.

#include <Eigen/Core>

#include <optional>
#include <vector>

namespace calibcore {

class PlaneHomography {
public:
    // Through the point pairs (at least four, not three on a line); none
    // when they do not fix one.
    static std::optional<PlaneHomography> fit(const std::vector<Eigen::Vector2d> &plane,
                                              const std::vector<Eigen::Vector2d> &image);

    // The image of a plane point; none beyond the plane's horizon,
    // on the far side from the points of the fit.
    std::optional<Eigen::Vector2d> operator()(const Eigen::Vector2d &plane) const;

private:
    explicit PlaneHomography(const Eigen::Matrix3d &H) : H(H) {}
    Eigen::Matrix3d H;
};

} // namespace calibcore

#endif
