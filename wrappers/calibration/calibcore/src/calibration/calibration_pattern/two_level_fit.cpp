/*
 * Finds a bright level and a contrast by linear least squares, solving the 2 x 2 normal equations
 * of a design with one row per pixel.
 */
#include "two_level_fit.h"

#include <Eigen/Dense>

namespace calibcore {

Eigen::MatrixXd twoLevelDesign(const Eigen::VectorXd &darkness) {
    Eigen::MatrixXd design(darkness.size(), 2);
    design.col(0).setOnes();
    design.col(1) = -darkness;
    return design;
}

std::optional<Eigen::Vector2d> fitTwoLevels(const Eigen::MatrixXd &design, const Eigen::VectorXd &values) {
    // bright - contrast * darkness
    const Eigen::Vector2d levels = (design.transpose() * design).ldlt().solve(design.transpose() * values);
    // Written as a negation so that a NaN contrast is refused too.
    if (!(levels[1] > 0.0)) return std::nullopt;
    return levels;
}

} // namespace calibcore
