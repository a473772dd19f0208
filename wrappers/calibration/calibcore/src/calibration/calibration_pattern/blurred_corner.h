#ifndef ORVANTA_CALIBCORE_CALIBRATION_BLURRED_CORNER_H
#define ORVANTA_CALIBCORE_CALIBRATION_BLURRED_CORNER_H

// The image of a tag's corner as a lens and the pixels blur it: a dark wedge
// between two straight edges on a bright ground (on a printed grid, with the
// dark square across the tip), under a Gaussian blur. Near an acute tip the
// blur mixes the two edges; this model says by how much.

#include <Eigen/Core>

namespace calibcore {

struct BlurredCorner {
    Eigen::Vector2d tip = Eigen::Vector2d::Zero();
    // Unit directions of the two edges from the tip; the wedge between them
    // (under pi) is dark.
    Eigen::Vector2d armA = Eigen::Vector2d::UnitX(), armB = Eigen::Vector2d::UnitY();
    double sigma = 0.5; // px
    // Whether the wedge opposite the tip, between the edges' extensions, is
    // dark too (a printed grid's crossing square).
    bool crossing = false;
};

// P(Z <= z) for a standard normal Z.
double normalCdf(double z);

// The dark share (0..1) of the blurred image at p.
double darknessAt(const BlurredCorner &corner, const Eigen::Vector2d &p);

} // namespace calibcore

#endif
