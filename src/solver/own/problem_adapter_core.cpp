/*
 * Keeps the books of a least-squares problem: which memory blocks it has, where each free one sits
 * in the state and tangent vectors, and which rows each residual takes. Free blocks must be
 * registered before the first residual or group, which fixes the ordering. After that, gatherState
 * copies the callers' memory into a state vector and writeStep puts a stepped state back. Blocks
 * are known by address throughout, so that memory must stay in place until clear.
 */
#include "solver/own/problem_adapter_core.h"
#include "solver/marginalisation/marginal_prior_finalisation.h"

#include "solver/terms/quaternion_helpers.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"

namespace solver {

ProblemAdapterCore::ProblemAdapterCore(const NoiseParameters &noise) : store(noise) { clear(); }

void ProblemAdapterCore::registerBlock(double *address, int size, bool constant, bool quaternion, Category category) {
    // Null, duplicate or late registrations would leave blocks without values
    // or offsets.
    ORVANTA_ASSERT(address != nullptr, 335);
    ORVANTA_ASSERT(blockIndex.count(address) == 0, 336);
    // A constant block needs no offsets, which lets registerImplicitBlocks add a switch weight
    // once the ordering is made.
    ORVANTA_ASSERT(!orderingMade || constant, 337);
    BlockRecord record;
    record.size = size;
    // An orientation stores four values but moves in three directions, so state and tangent
    // offsets drift apart after the first one.
    record.tangentSize = quaternion ? 3 : size;
    record.quaternion = quaternion;
    record.constantMemory = constant ? address : nullptr;
    const std::size_t n = blockList.size();
    blockIndex.emplace(address, n);
    blockList.push_back(record);
    // Constant blocks stop here: they count in neither total, get no offsets from makeOrdering and
    // are never written by writeStep.
    if (constant) return;
    freeBlocks.emplace_back(n, address);
    tangentTotal += record.tangentSize;
    stateTotal += size;
    categories[category].push_back(n);
}

void ProblemAdapterCore::addSpeedBiasBlock(const SpeedBiasBlock &block, bool orderWithPoses) {
    // Ordered with the poses, the block falls in the kept part; otherwise it falls in the group
    // that follows it.
    registerBlock(block.values, 9, block.constant, false, orderWithPoses ? POSES : SPEED_BIAS);
}

void ProblemAdapterCore::addPointBlock(const PointBlock &block) {
    registerBlock(block.values, 3, block.constant, false, POINTS);
}

void ProblemAdapterCore::addPoseBlock(const PoseBlock &block) {
    registerBlock(block.position, 3, block.positionConstant, false, POSES);
    registerBlock(block.orientation, 4, block.orientationConstant, true, POSES);
}

void ProblemAdapterCore::addCameraBlock(const CameraBlock &block) {
    registerBlock(block.position, 3, block.positionConstant, false, CAMERAS);
    registerBlock(block.orientation, 4, block.orientationConstant, true, CAMERAS);
    // Intrinsics are free whenever they are registered. Those shared by two cameras may be
    // registered only once, as a known address is refused.
    if (!block.skipIntrinsics) registerBlock(block.intrinsics, block.intrinsicsCount, false, false, CAMERAS);
}

// Lays out the free blocks as poses, cameras, speed-bias blocks, then points, each category in
// order of registration. For one free pose, one speed-bias block and two points, the tangent
// offsets are 0 and 3, 6, then 15 and 18, and the value offsets 0 and 3, 7, then 16 and 19;
// keptSize is 6 and groupSize 9.
void ProblemAdapterCore::makeOrdering() {
    orderingRecord.state = -1;
    orderingRecord.groups.clear();
    std::int32_t t = 0, v = 0;
    const auto walk = [&](Category category) {
        for (std::size_t index : categories[category]) {
            BlockRecord &b = blockList[index];
            b.tangentOffset = t;
            b.valueOffset = v;
            t += b.tangentSize;
            v += b.size;
        }
    };
    walk(POSES);
    walk(CAMERAS);
    orderingRecord.state = 0;
    orderingRecord.keptSize = keptSize = t;
    walk(SPEED_BIAS);
    groupSize = t - keptSize;
    walk(POINTS);
    orderingMade = true;
}

const BlockRecord *ProblemAdapterCore::reference(double *address) {
    const auto found = blockIndex.find(address);
    // An unregistered block has no values to evaluate.
    if (found == blockIndex.end()) util::throwInternalError(338);
    // The pointer stays valid while blocks are added, because a deque does not move its elements
    // when it grows at the end.
    return &blockList[found->second];
}

ProblemAdapter::ResidualHandle ProblemAdapterCore::addGenericResidual(const MarginalPrior &prior,
                                                                      const std::vector<double *> &blocks) {
    makeOrderingIfNeeded();
    std::vector<const BlockRecord *> refs(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) refs[i] = reference(blocks[i]);
    // Only the square-root form is evaluated: an information-form prior is
    // stored finalised, and one that cannot be finalised is refused.
    MarginalPrior finalised;
    const MarginalPrior *stored = &prior;
    if (prior.form == 0) {
        // The prior is const, so the finalisation works on a copy.
        finalised = prior;
        ORVANTA_ASSERT(finalizeMarginalPrior(finalised), 881);
        stored = &finalised;
    }
    // A prior in any form but 1 takes up no residual rows.
    const int rows = stored->form == 1 ? int(stored->matrix.rows()) : 0;
    store.push(*stored, refs);
    // The offset is the total before this residual's own rows are added: after a first residual of
    // 15 rows, the second starts at row 15.
    residualOffsets.push_back(residualTotal);
    residualTotal += rows;
    // Handles count from 1, so the offset of handle h is at index h - 1.
    return residualOffsets.size();
}

ProblemAdapter::ResidualHandle ProblemAdapterCore::addScaledPrior(const ResidualBlock::ScaledPrior &) {
    util::throwInternalError(329);
}
ProblemAdapter::ResidualHandle ProblemAdapterCore::addReprojectionErrorWithDepthVariableIntrinsics(
    const ResidualBlock::VariableIntrinsicsReprojectionErrorWithDepth &) {
    util::throwInternalError(324);
}
ProblemAdapter::ResidualHandle ProblemAdapterCore::addReprojectionErrorWithVariableCamera(
    const ResidualBlock::VariableCameraReprojectionError &) {
    util::throwInternalError(319);
}

void ProblemAdapterCore::registerImplicitBlocks(const ResidualBlock::RobustPoseGraphConstraint &record) {
    // No registration operation takes the switch weight, and this solver has
    // no bounds to keep it in [0, 1]: it is held constant at its value.
    double *weight = record.parameterBlocks[4];
    // Constraints may share a weight, which is then registered once. A null weight is passed over
    // here and refused when reference looks it up.
    if (weight && blockIndex.count(weight) == 0) registerBlock(weight, 1, true, false, POINTS);
}

std::uint32_t ProblemAdapterCore::beginGroup() {
    // keptSize and groupSize are set only by the ordering, so it has to come first.
    makeOrderingIfNeeded();
    OrderingGroup group;
    group.start = keptSize;
    group.size = groupSize;
    orderingRecord.groups.push_back(group);
    orderingRecord.groupBegun = true;
    // The number of residuals added so far, which is also the handle of the latest one.
    return std::uint32_t(residualOffsets.size());
}

void ProblemAdapterCore::clear() {
    // The store refers to the block records, so it is emptied before they are.
    store.clear();
    blockIndex.clear();
    freeBlocks.clear();
    blockList.clear();
    residualOffsets.clear();
    for (auto &category : categories) category.clear();
    keptSize = groupSize = 0;
    orderingRecord.state = -1;
    orderingRecord.keptSize = 0;
    orderingRecord.groups.clear();
    orderingRecord.groupBegun = false;
    orderingMade = false;
    stateTotal = tangentTotal = residualTotal = 0;
}

const BlockRecord *ProblemAdapterCore::findBlockRecord(const double *address) const {
    const auto found = blockIndex.find(address);
    return found == blockIndex.end() ? nullptr : &blockList[found->second];
}

const BlockRecord &ProblemAdapterCore::blockRecord(const double *address) const {
    const BlockRecord *record = findBlockRecord(address);
    if (record == nullptr) util::throwInternalError(338);
    return *record;
}

// The ordering must be made and the state already hold stateTotal values: the copy goes through a
// raw pointer and checks no size.
void ProblemAdapterCore::gatherState(Eigen::VectorXd &state) {
    for (const auto &[index, address] : freeBlocks) {
        BlockRecord &b = blockList[index];
        std::copy(address, address + b.size, state.data() + b.valueOffset);
        // The plus-Jacobian depends on the orientation itself, so it is recomputed at each
        // gathering.
        if (b.quaternion) b.plusJacobian = quaternionLeftMatrixVectorRows(Eigen::Map<const Eigen::Vector4d>(address));
    }
}

// Steps start from the given state, not from what the memory holds now, so a second step from the
// same state replaces the first instead of adding to it. The sums are done in double even for a
// float step.
template <class T>
void ProblemAdapterCore::writeStep(const Eigen::VectorXd &state, const Eigen::Matrix<T, Eigen::Dynamic, 1> &step) {
    for (const auto &[index, address] : freeBlocks) {
        const BlockRecord &b = blockList[index];
        if (b.quaternion) {
            const Eigen::Vector3d d = step.template segment<3>(b.tangentOffset).template cast<double>();
            Eigen::Map<Eigen::Vector4d> q(address);
            q = quaternionPlus(d, state.segment<4>(b.valueOffset));
        } else {
            // Outside orientations the value and tangent sizes are equal, so one index serves both
            // vectors.
            for (int j = 0; j < b.size; ++j) address[j] = state[b.valueOffset + j] + double(step[b.tangentOffset + j]);
        }
    }
}

// The header only declares the template, so both precisions are instantiated here for the
// adapters.
template void ProblemAdapterCore::writeStep<float>(const Eigen::VectorXd &, const Eigen::VectorXf &);
template void ProblemAdapterCore::writeStep<double>(const Eigen::VectorXd &, const Eigen::VectorXd &);

} // namespace solver
