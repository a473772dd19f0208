#ifndef ORVANTA_SOLVER_RECORDS_BLOCK_RECORD_H
#define ORVANTA_SOLVER_RECORDS_BLOCK_RECORD_H

// The own solver's record of one registered parameter block, and a block as
// one residual evaluation sees it.

#include <Eigen/Core>

#include <cstdint>

namespace solver {

struct BlockRecord {
    std::int32_t valueOffset = -1; // first value in the state; -1 until ordered, always for constants
    std::int32_t tangentOffset = -1; // first tangent coordinate; likewise
    std::int32_t size = 0;
    std::int32_t tangentSize = 0; // 3 for an orientation
    // ∂(q ⊗ Exp(2δ))/∂δ for an orientation, refreshed at every evaluation.
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 4, 4> plusJacobian =
        Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 4, 4>::Zero(1, 1);
    bool quaternion = false;
    double *constantMemory = nullptr; // the block's own values when held constant
};

struct ParameterBlockSlot {
    const double *values = nullptr;
    const BlockRecord *block = nullptr;
    bool heldConstant = false;
};

// Values of a constant block come from its own memory, of a free one from the
// problem's state.
inline ParameterBlockSlot gatherSlot(const BlockRecord &record, const double *state) {
    ParameterBlockSlot slot;
    slot.block = &record;
    slot.heldConstant = record.constantMemory != nullptr;
    slot.values = slot.heldConstant ? record.constantMemory : state + record.valueOffset;
    return slot;
}

} // namespace solver

#endif
