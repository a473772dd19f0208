// The gauge fix: ties the free turn about the vertical of a problem to one
// reference orientation, weighted by the noise parameters.

#include "solver/records/problem_adapter.h"
#include "solver/terms/gauge_fix.h"
#include "solver/terms/residual_block_evaluation.h"
#include "solver/terms/term_support.h"

namespace solver {

template <class T>
T evaluateTagged(const StoredBlock<Blocks::GaugeFixConstraint> &stored, const EvaluationInputs<T> &inputs) {
    const ParameterBlockSlot slot = gatherSlot(*stored.blocks[0], inputs.state);
    T residual;
    T jacobian[4];
    evaluateGaugeFix<T>(slot.values, stored.record.referenceOrientation, T(inputs.noise.gaugeFixWeight), residual,
                        inputs.callback ? jacobian : nullptr);
    if (inputs.callback) {
        inputs.callback->beginResidualBlock(&residual, 1, inputs.residualOffset);
        EndOfResidualBlock<T> end(*inputs.callback);
        JacobianBlockWriter<T, 1, 4>{*inputs.callback}.write(slot, jacobian);
    }
    return residual * residual / T(2);
}

ORVANTA_TAGGED_EVALUATION(GaugeFixConstraint)

} // namespace solver
