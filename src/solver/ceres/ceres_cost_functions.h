#ifndef ORVANTA_SOLVER_CERES_CERES_COST_FUNCTIONS_H
#define ORVANTA_SOLVER_CERES_CERES_COST_FUNCTIONS_H

// The cost functions through which the Ceres adapter hands residual-block
// records to Ceres. Each evaluates with the very code the own solver runs on
// the same record (the record's evaluate, the gauge-fix kernel, the
// camera-point kernel), so both back ends optimise the same residuals.
// Orientation Jacobians are over the four stored coefficients; the adapter's
// quaternion manifold maps them to the tangent space.
//
// Ceres headers: include this only from the adapter and its tests.

#include "solver/records/noise_parameters.h"
#include "solver/records/problem_adapter.h"
#include "solver/terms/camera_point.h"
#include "solver/terms/gauge_fix.h"
#include "solver/terms/robust_terms.h"

#include <ceres/sized_cost_function.h>

#include <cstddef>
#include <memory>
#include <utility>

namespace solver::optimization {

// A record evaluated by its own double-precision evaluate.
template <class Record, int... Sizes>
class GenericCeresErrorTerm final : public ceres::SizedCostFunction<Record::RESIDUALS, Sizes...> {
public:
    explicit GenericCeresErrorTerm(const Record &record) : record(record) {}
    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        return record.template evaluate<double>(parameters, residuals, jacobians);
    }

private:
    Record record; // its block addresses are not read
};

// Records whose evaluation takes the problem's noise parameters: the IMU
// factor and the gauge fix. The adapter outlives its cost functions.
template <class Record, int... Sizes>
class GenericCeresErrorTermWithNoiseParameters final : public ceres::SizedCostFunction<Record::RESIDUALS, Sizes...> {
public:
    GenericCeresErrorTermWithNoiseParameters(const Record &record, const NoiseParameters &noise)
        : record(record), noise(&noise) {}
    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override;

private:
    Record record;
    const NoiseParameters *noise;
};

template <>
inline bool GenericCeresErrorTermWithNoiseParameters<ProblemAdapter::ResidualBlock::ImuFactor, 3, 4, 9, 3, 4,
                                                     9>::Evaluate(double const *const *parameters, double *residuals,
                                                                  double **jacobians) const {
    return record.evaluate<double>(*noise, parameters, residuals, jacobians);
}

template <>
inline bool GenericCeresErrorTermWithNoiseParameters<ProblemAdapter::ResidualBlock::GaugeFixConstraint, 4>::Evaluate(
    double const *const *parameters, double *residuals, double **jacobians) const {
    evaluateGaugeFix<double>(parameters[0], record.referenceOrientation, double(noise->gaugeFixWeight), residuals[0],
                             jacobians ? jacobians[0] : nullptr);
    return true;
}

// Whether a listed record's term is weighed by the problem's noise parameters
// (the two records above). Whether Ceres puts the problem's Huber loss on it
// is ROBUST_TERM (solver/terms/robust_terms.h), shared with the own solver.
template <class Record>
inline constexpr bool NOISE_WEIGHTED_TERM = false;
template <>
inline constexpr bool NOISE_WEIGHTED_TERM<ProblemAdapter::ResidualBlock::ImuFactor> = true;
template <>
inline constexpr bool NOISE_WEIGHTED_TERM<ProblemAdapter::ResidualBlock::GaugeFixConstraint> = true;

namespace detail {
template <class Record, std::size_t... I>
std::unique_ptr<ceres::CostFunction> termCostFunction(const Record &record, const NoiseParameters &noise,
                                                      std::index_sequence<I...>) {
    if constexpr (NOISE_WEIGHTED_TERM<Record>)
        return std::make_unique<GenericCeresErrorTermWithNoiseParameters<Record, Record::BLOCK_SIZES[I]...>>(record,
                                                                                                             noise);
    else
        return std::make_unique<GenericCeresErrorTerm<Record, Record::BLOCK_SIZES[I]...>>(record);
}
} // namespace detail

// The cost function of a listed record, sized by its BLOCK_SIZES. `noise`
// must outlive it.
template <class Record>
std::unique_ptr<ceres::CostFunction> termCostFunction(const Record &record, const NoiseParameters &noise) {
    return detail::termCostFunction(record, noise, std::make_index_sequence<Record::BLOCK_SIZES.size()>());
}

// Reprojection through a camera whose transform and N intrinsics are free.
// Blocks: key-frame position, orientation, map point, camera translation,
// camera orientation, intrinsics.
template <int N>
class ReprojectionErrorWithVariableCamera final : public ceres::SizedCostFunction<2, 3, 4, 3, 3, 4, N> {
public:
    explicit ReprojectionErrorWithVariableCamera(
        const ProblemAdapter::ResidualBlock::VariableCameraReprojectionError &r)
        : record(r) {}
    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override;

private:
    ProblemAdapter::ResidualBlock::VariableCameraReprojectionError record;
};

// Reprojection with measured inverse depth through a fixed camera transform
// and N free intrinsics (N = 0: no intrinsics block). Blocks: key-frame
// position, orientation, map point[, intrinsics].
template <int N>
class ErrDepthAndVariableIntrinsics final : public ceres::SizedCostFunction<3, 3, 4, 3, N> {
public:
    explicit ErrDepthAndVariableIntrinsics(
        const ProblemAdapter::ResidualBlock::VariableIntrinsicsReprojectionErrorWithDepth &r)
        : record(r) {}
    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override;

private:
    ProblemAdapter::ResidualBlock::VariableIntrinsicsReprojectionErrorWithDepth record;
};

class ErrDepthAndZeroVariableIntrinsics final : public ceres::SizedCostFunction<3, 3, 4, 3> {
public:
    explicit ErrDepthAndZeroVariableIntrinsics(
        const ProblemAdapter::ResidualBlock::VariableIntrinsicsReprojectionErrorWithDepth &r)
        : record(r) {}
    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override;

private:
    ProblemAdapter::ResidualBlock::VariableIntrinsicsReprojectionErrorWithDepth record;
};

// The cost function of a variable-camera record by its intrinsics count (3
// or 4), and of a variable-intrinsics depth record (0, 3 or 4); any other
// count fails with "Orvanta error: unsupported number of intrinsics <n>".
std::unique_ptr<ceres::CostFunction> variableCameraCostFunction(
    const ProblemAdapter::ResidualBlock::VariableCameraReprojectionError &record);
std::unique_ptr<ceres::CostFunction> variableIntrinsicsDepthCostFunction(
    const ProblemAdapter::ResidualBlock::VariableIntrinsicsReprojectionErrorWithDepth &record);

} // namespace solver::optimization

#endif
