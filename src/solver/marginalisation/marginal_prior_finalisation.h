#ifndef ORVANTA_SOLVER_MARGINALISATION_MARGINAL_PRIOR_FINALISATION_H
#define ORVANTA_SOLVER_MARGINALISATION_MARGINAL_PRIOR_FINALISATION_H

// Turns a dense prior from information form (H, b) into square-root form
// (U, r0) with UᵀU = H and r0 = -U⁻ᵀb, so that it is evaluated as the residual
// r0 + U·δ, and decides whether it is numerically usable.

#include "solver/records/problem_adapter.h"

namespace solver {

// Beyond this magnitude a prior coefficient makes the prior numerically
// useless; the marginalisation and the finalisation both refuse it.
constexpr double LARGEST_PRIOR_COEFFICIENT = 1e20;

// Works in place on the record; only the lower triangle of H is read. False
// when H is not positive definite, or when the factor or residual holds a NaN
// or a coefficient above 1e20 in magnitude; the form then stays 0 and the
// record must not be used. The linearisation point is never touched.
bool finalizeMarginalPrior(MarginalPrior &prior);

// The same for an undamped marginal, which is only positive semidefinite:
// directions that the marginalised factors say nothing about (the window's
// position and heading, and whatever else they leave open) carry no
// information and get zero rows, where a Cholesky factor would need damping
// that claims the linearisation point there. U = Λ^½·Vᵀ over the eigenpairs
// of H above `smallestInformation` (below it, what the elimination left is
// rounding), made upper triangular by a QR step; the matrix stays square.
// False when no direction carries information, or as above for NaN and huge
// coefficients.
bool finalizeSemidefiniteMarginalPrior(MarginalPrior &prior, double smallestInformation);

// The same with the level taken per unit of each coordinate: H is first
// scaled to D⁻¹·H·D⁻¹ with D = diag(√reference), `reference` being what the
// factors put on each coordinate before the elimination (positive entries;
// others scale by one), and directions whose scaled information is at or
// below `smallestShare` are cut. Positions, rotations, velocities and biases
// then count alike, whatever their units: rounding left by the elimination is
// the same share of each coordinate's own information, while a level from the
// largest entry cuts real but weakly informed coordinates of small units and
// keeps rounding on those of large units.
bool finalizeSemidefiniteMarginalPrior(MarginalPrior &prior, const Eigen::VectorXd &reference, double smallestShare);

} // namespace solver

#endif
