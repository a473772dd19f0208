// The gauge fix: ties the free turn about the vertical of a problem to one
// reference orientation, weighted by the noise parameters.

#include "aft/terms/residual_block_evaluation.h"
#include "aft/terms/term_support.h"
#include "slam/records/problem_adapter.h"

namespace aft {

template <class T>
T evaluateTagged(const StoredBlock<Blocks::GaugeFixConstraint> &stored, const EvaluationInputs<T> &inputs) {
    const ParameterBlockSlot slot = gatherSlot(*stored.blocks[0], inputs.state);
    const Vector4<T> q = readBlock<T, 4>(slot.values);
    const auto &ref = stored.record.referenceOrientation;
    const Vector4<T> e(-T(ref[0]), -T(ref[1]), -T(ref[2]), T(ref[3]));
    const T k = T(inputs.noise.gaugeFixWeight);
    // The z coefficient of q ⊗ q_ref*: the turn about the vertical.
    const T residual = k * (q(3) * e(2) + q(2) * e(3) + q(0) * e(1) - q(1) * e(0));
    if (inputs.callback) {
        const T jacobian[4] = {k * e(1), -k * e(0), k * e(3), k * e(2)};
        inputs.callback->beginResidualBlock(&residual, 1, inputs.residualOffset);
        EndOfResidualBlock<T> end(*inputs.callback);
        JacobianBlockWriter<T, 1, 4>{*inputs.callback}.write(slot, jacobian);
    }
    return residual * residual / T(2);
}

ORVANTA_TAGGED_EVALUATION(GaugeFixConstraint)

} // namespace aft
