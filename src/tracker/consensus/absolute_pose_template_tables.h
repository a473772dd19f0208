#ifndef ORVANTA_TRACKER_CONSENSUS_ABSOLUTE_POSE_TEMPLATE_TABLES_H
#define ORVANTA_TRACKER_CONSENSUS_ABSOLUTE_POSE_TEMPLATE_TABLES_H

// Constant tables of the least-squares absolute-pose solver, produced by
// tools/generate_absolute_pose_tables.py.

#include <Eigen/Core>

#include <cstdint>

namespace consensus {

// Coefficients of the gradient of r̄(s)ᵀ D r̄(s) by s1, s2 and s3, each in the
// order 1, s1²s2, s1s2, s1s3, s2s3, s2²s3, s2³, s1s3², s1, s3, s2, s2s3², s1²,
// s3², s2², s3³, s1s2s3, s1s2², s1²s3, s1³.
void absolutePoseGradientCoefficients(const Eigen::Matrix<double, 9, 9> &cost, double g1[20], double g2[20],
                                      double g3[20]);

constexpr int ABSOLUTE_POSE_TEMPLATE_SIZE = 120;
constexpr int ABSOLUTE_POSE_TEMPLATE_BASIS = 27;
constexpr int ABSOLUTE_POSE_TEMPLATE_ENTRIES = 1968;

// Structural entries of the column-major 120 x 120 template, ascending
// (row + 120 * column), and for each the coefficient stored there: 0..19 g1,
// 20..39 g2, 40..59 g3, 60..63 the linear form u0..u3.
extern const std::int32_t ABSOLUTE_POSE_TEMPLATE_POSITIONS[ABSOLUTE_POSE_TEMPLATE_ENTRIES];
extern const std::uint8_t ABSOLUTE_POSE_TEMPLATE_SOURCES[ABSOLUTE_POSE_TEMPLATE_ENTRIES];

} // namespace consensus

#endif
