#ifndef ORVANTA_CALIBCORE_OPTIMIZATION_PARAMETER_DEPENDENCE_H
#define ORVANTA_CALIBCORE_OPTIMIZATION_PARAMETER_DEPENDENCE_H

// Which parameters of the camera problem the views cannot fix. A direction of
// the normal equations with (almost) no information lets the damped steps
// drift along it without changing the error, as a rational distortion's
// numerator and denominator coefficients do together; such a parameter has
// to be held, not optimised.

#include "calibcore/optimization/accumulator.h"

#include <Eigen/Core>

#include <vector>

namespace calibcore {

// The information on the parameters from `firstShared` on (extrinsics and
// intrinsics) once the frame poses, 6 parameters each before `firstShared`,
// are eliminated: H_ss - sum over frames of H_sf H_ff^-1 H_fs. Only the lower
// triangle of H is read. Frames couple only with the shared parameters, never
// with each other, as in the camera phase.
Eigen::MatrixXd informationWithoutFramePoses(const SparseHashAccumulator<double>::SparseMat &H,
                                             Eigen::Index firstShared);

// Walks the parameters in order and marks those whose information is almost
// all explained by the unmarked parameters before them: the share left,
// 1 - R^2 of the parameter on those, is below `threshold`. Parameters without
// information are neither marked nor used to explain later ones.
std::vector<bool> dependentParameters(const Eigen::MatrixXd &information, double threshold);

} // namespace calibcore

#endif
