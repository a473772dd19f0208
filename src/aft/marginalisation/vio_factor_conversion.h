#ifndef ORVANTA_AFT_MARGINALISATION_VIO_FACTOR_CONVERSION_H
#define ORVANTA_AFT_MARGINALISATION_VIO_FACTOR_CONVERSION_H

// Turns a dense prior over two key frames' 30 tangent coordinates into the
// 26-row VIO factor between them. The factor's state r is the VIO-factor
// term's reduced state (evaluated with an identity matrix and no offset): it
// leaves out the two key frames' common translation and common turn about the
// world vertical, which the prior cannot constrain either. The factor keeps
// the prior's information on the other 26 directions.

#include "slam/records/map_links.h"
#include "solver/records/problem_adapter.h"

#include <Eigen/Core>

namespace aft {

// One key frame's blocks: position (3), orientation (x, y, z, w) and
// speed-and-bias (9). Nothing is owned.
struct VioFactorKeyFrame {
    const double *position = nullptr;
    const double *orientation = nullptr;
    const double *speedBias = nullptr;
};

// Tangent columns of a prior over (newer, older): position, orientation and
// speed-and-bias of the newer key frame, then the same of the older.
constexpr int VIO_FACTOR_PRIOR_SIZE = 30;
constexpr int VIO_FACTOR_ROWS = 26;

using VioFactorState = Eigen::Matrix<double, VIO_FACTOR_ROWS, 1>;
using VioFactorJacobian = Eigen::Matrix<double, VIO_FACTOR_ROWS, VIO_FACTOR_PRIOR_SIZE>;

// The factor's reference values at the two key frames: the relative rotation
// older⁻¹ ⊗ newer and a basis of the plane normal to the older key frame's
// down direction. Only these fields of `factor` are written.
void setVioFactorReference(const VioFactorKeyFrame &older, const VioFactorKeyFrame &newer,
                           slam::VioFactorPayload &factor);

// r at the two key frames for the reference values held by `factor`, and
// (when `jacobian` is not null) its derivative over the prior's tangent
// columns, orientations by the own solver's step.
VioFactorState vioFactorState(const slam::VioFactorPayload &factor, const VioFactorKeyFrame &older,
                              const VioFactorKeyFrame &newer, VioFactorJacobian *jacobian);

// Builds the factor from a prior in information form (cost dᵀHd - 2bᵀd of a
// tangent step d, columns as above) linearised at the two key frames' values.
// False, with `factor` left as it was, when the prior does not give a usable
// factor: r's Jacobian of rank below 26, a reduced information matrix that is
// not positive definite, or a value that is not finite.
bool vioFactorFromPrior(const VioFactorKeyFrame &older, const VioFactorKeyFrame &newer,
                        const solver::MarginalPrior &prior, slam::VioFactorPayload &factor);

} // namespace aft

#endif
