// The per-type evaluation behind ResidualBlockStore::evaluate, in both
// precisions.

#include "aft/marginalisation/marginal_prior_evaluation.h"
#include "aft/solver/residual_block_store.h"
#include "aft/solver/residual_evaluation.h"
#include "aft/terms/term_support.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"

#include <type_traits>

namespace aft {

namespace {

// Adapts a record whose evaluate needs nothing but values, residual and Jacobians. D lists the
// block sizes in the order of the stored pointers, and its length must equal the record's block
// count: <T, 6, 3, 4, 3, 4> takes four blocks and 6 rows, hence a Jacobian buffer of 6 * 14 = 84
// values.
template <class T, int Rows, int... D, class Record>
T plainTerm(const StoredBlock<Record, sizeof...(D)> &s, std::int32_t offset, const double *state,
            Callback<T> *callback) {
    return evaluatePlainTerm<T, Rows, D...>(
        s.blocks, offset, state, callback,
        [&s](const double *const *v, T *r, T *const *j) { s.record.template evaluate<T>(v, r, j); });
}

// The residual is linear in q, so its Jacobian does not depend on q. It vanishes when q equals the
// reference, as the four products then cancel in pairs: -wz + zw - xy + yx.
template <class T>
T gaugeFix(const StoredBlock<Blocks::GaugeFixConstraint, 1> &s, std::int32_t offset, const double *state,
           const slam::NoiseParameters &noise, Callback<T> *callback) {
    const ParameterBlockSlot slot = gatherSlot(*s.blocks[0], state);
    const Vector4<T> q = readBlock<T, 4>(slot.values);
    const auto &ref = s.record.referenceOrientation;
    const Vector4<T> e(-T(ref[0]), -T(ref[1]), -T(ref[2]), T(ref[3]));
    const T k = T(noise.gaugeFixWeight);
    // The z coefficient of q ⊗ q_ref*: the turn about the vertical.
    const T residual = k * (q(3) * e(2) + q(2) * e(3) + q(0) * e(1) - q(1) * e(0));
    if (callback) {
        // One derivative per stored coefficient in the order x, y, z, w, read off the residual
        // above; a change to one formula needs the same change in the other.
        const T jacobian[4] = {k * e(1), -k * e(0), k * e(3), k * e(2)};
        callback->beginResidualBlock(&residual, 1, offset);
        // Constructed after beginResidualBlock, so the block is closed only if opening it
        // succeeded.
        EndOfResidualBlock<T> end(*callback);
        JacobianBlockWriter<T, 1, 4>{*callback}.write(slot, jacobian);
    }
    return residual * residual / T(2);
}

template <class T>
T gravityPrior(const StoredBlock<Blocks::GravityPrior, 1> &s, std::int32_t offset, const double *state,
               Callback<T> *callback) {
    const ParameterBlockSlot slot = gatherSlot(*s.blocks[0], state);
    T residual[2];
    T jacobian[8];
    // A block held constant gets a null pointer, so the record computes no Jacobian for it and the
    // buffer stays unfilled. The residual is reported all the same.
    T *jacobians[1] = {callback && !slot.heldConstant ? jacobian : nullptr};
    const double *values[1] = {slot.values};
    s.record.template evaluate<T>(values, residual, jacobians);
    if (callback) {
        callback->beginResidualBlock(residual, 2, offset);
        EndOfResidualBlock<T> end(*callback);
        JacobianBlockWriter<T, 2, 4>{*callback}.write(slot, jacobian);
    }
    return (residual[0] * residual[0] + residual[1] * residual[1]) / T(2);
}

template <class T>
T speedBiasPrior(const StoredBlock<Blocks::SpeedBiasPrior, 1> &s, std::int32_t offset, const double *state,
                 const slam::NoiseParameters &noise, Callback<T> *callback) {
    // Row-major storage matters: evaluateBlockPrior reads the 81 weights through a flat pointer,
    // row by row.
    const Eigen::Matrix<float, 9, 9, Eigen::RowMajor> weight =
        s.record.velocityOnly ? noise.velocityPriorSqrtInformation() : noise.speedBiasPriorSqrtInformation();
    // Both matrices are named locals so that the pointers passed on stay valid during the call;
    // the mean is widened because the prior takes it in double, whatever T is.
    const Eigen::Matrix<double, 9, 1> mean = noise.speedBiasPriorMean().cast<double>();
    return evaluateBlockPrior<T, 9>(*s.blocks[0], mean.data(), weight.data(), offset, state, callback);
}

// A negative index turns into a huge std::size_t in the cast (-1 into the largest one), so it lies
// outside every list.
template <class Record, std::size_t N>
const StoredBlock<Record, N> &stored(const std::vector<StoredBlock<Record, N>> &list, std::int64_t index) {
    return util::at(list, std::size_t(index));
}

} // namespace

// Looks up entry i and evaluates its record with the row count and block sizes fixed by its tag.
// These template arguments must follow the block order used at push. The robust flag reaches tags
// 0 and 1 only; the other terms ignore it.
template <class T>
T ResidualBlockStore::evaluate(std::size_t i, std::int32_t offset, const double *state, Callback<T> *callback,
                               bool robust) const {
    const Entry entry = util::at(order, i);
    const std::int64_t k = entry.index;
    switch (entry.tag) {
    case 0: {
        const auto &s = stored(reprojections, k);
        // Two residual rows over five blocks of 3, 4, 3, 3 and 4 values: 17 columns, 34 Jacobian
        // values.
        return evaluateRobustTerm<T, 2, 3, 4, 3, 3, 4>(
            s.blocks, offset, state, noiseParameters, robust, callback,
            [&s](const double *const *v, T *r, T *const *j) { s.record.template evaluate<T>(v, r, j); });
    }
    case 1: {
        const auto &s = stored(depthReprojections, k);
        return evaluateRobustTerm<T, 3, 3, 4, 3>(
            s.blocks, offset, state, noiseParameters, robust, callback,
            [&s](const double *const *v, T *r, T *const *j) { s.record.template evaluate<T>(v, r, j); });
    }
    case 4: return plainTerm<T, 6, 3, 4, 3, 4>(stored(poseGraphConstraints, k), offset, state, callback);
    case 5: return plainTerm<T, 7, 3, 4, 3, 4, 1>(stored(robustPoseGraphConstraints, k), offset, state, callback);
    case 6: {
        const auto &s = stored(positionPriors, k);
        // The column-major record read row by row: the residual is Wᵀ(x - x0).
        return evaluateBlockPrior<T, 3>(*s.blocks[0], s.record.position.data(), s.record.sqrtInformation, offset, state,
                                        callback);
    }
    case 7: {
        const auto &s = stored(orientationPriors, k);
        // With N = 4 the prior reads 16 weights and treats the orientation as a plain vector of
        // four coefficients.
        return evaluateBlockPrior<T, 4>(*s.blocks[0], s.record.orientation.data(), s.record.sqrtInformation, offset,
                                        state, callback);
    }
    case 8: return plainTerm<T, 6, 3, 4>(stored(posePriors, k), offset, state, callback);
    case 9: return plainTerm<T, 3, 3, 4>(stored(absolutePositionPriors, k), offset, state, callback);
    case 10: {
        const auto &s = stored(imuFactors, k);
        // This record takes the noise parameters as an extra first argument, which is why it needs
        // its own lambda instead of plainTerm.
        const slam::NoiseParameters &noise = noiseParameters;
        return evaluatePlainTerm<T, 15, 3, 4, 9, 3, 4, 9>(
            s.blocks, offset, state, callback,
            [&s, &noise](const double *const *v, T *r, T *const *j) { s.record.template evaluate<T>(noise, v, r, j); });
    }
    case 11: {
        const auto &s = stored(recoveredImuFactors, k);
        // Same shape as tag 10, but the evaluation sits in the record's factor member and takes no
        // noise parameters.
        return evaluatePlainTerm<T, 15, 3, 4, 9, 3, 4, 9>(
            s.blocks, offset, state, callback,
            [&s](const double *const *v, T *r, T *const *j) { s.record.factor.template evaluate<T>(v, r, j); });
    }
    case 12: return plainTerm<T, 26, 3, 4, 9, 3, 4, 9>(stored(vioFactors, k), offset, state, callback);
    case 13: return speedBiasPrior<T>(stored(speedBiasPriors, k), offset, state, noiseParameters, callback);
    case 14: return gravityPrior<T>(stored(gravityPriors, k), offset, state, callback);
    case 16: return gaugeFix<T>(stored(gaugeFixes, k), offset, state, noiseParameters, callback);
    case 17: {
        MarginalPriorScratch<T> *scratch = nullptr;
        // The scratch type depends on T, so the choice must be made at compile time: with an
        // ordinary if, the branch for the other precision would not compile. The scratch is
        // mutable, so evaluations of the prior in one precision share it even though evaluate is
        // const.
        if constexpr (std::is_same<T, float>::value)
            scratch = &genericScratchFloat;
        else
            scratch = &genericScratchDouble;
        return evaluateMarginalPrior<T>(generic, genericBlocks, offset, state, callback, scratch);
    }
    // Reached by a tag without a case, such as 2, 3 or 15, or one added through
    // pushEntryForTesting.
    default: util::throwInternalError(85);
    }
}

template float ResidualBlockStore::evaluate<float>(std::size_t, std::int32_t, const double *, Callback<float> *,
                                                   bool) const;
template double ResidualBlockStore::evaluate<double>(std::size_t, std::int32_t, const double *, Callback<double> *,
                                                     bool) const;

} // namespace aft
