#ifndef ORVANTA_SOLVER_OWN_PROBLEM_ADAPTER_CORE_H
#define ORVANTA_SOLVER_OWN_PROBLEM_ADAPTER_CORE_H

// The part of the own problem adapter that does not depend on the precision:
// block registration, the variable ordering, residual offsets and the store.

#include "solver/own/problem_adapter_impl.h"
#include "solver/own/residual_block_store.h"
#include "solver/records/block_record.h"
#include "solver/records/optimization_problem.h"

#include <deque>
#include <unordered_map>
#include <vector>

namespace solver {

class ProblemAdapterCore : public ProblemAdapterWithGetType {
public:
    using Ordering = ProblemOrdering;

    explicit ProblemAdapterCore(const NoiseParameters &noise);

    void addSpeedBiasBlock(const SpeedBiasBlock &block, bool orderWithPoses) override;
    void addPointBlock(const PointBlock &block) override;
    void addPoseBlock(const PoseBlock &block) override;
    void addCameraBlock(const CameraBlock &block) override;
    ResidualHandle addGenericResidual(const MarginalPrior &prior, const std::vector<double *> &blocks) override;
    ResidualHandle addScaledPrior(const ResidualBlock::ScaledPrior &record) override;
    ResidualHandle addReprojectionErrorWithDepthVariableIntrinsics(
        const ResidualBlock::VariableIntrinsicsReprojectionErrorWithDepth &record) override;
    ResidualHandle addReprojectionErrorWithVariableCamera(
        const ResidualBlock::VariableCameraReprojectionError &record) override;
    // One add operation per listed type, all alike.
#define ORVANTA_ADD_OPERATION(Type)                                                                                    \
    ResidualHandle add##Type(const ResidualBlock::Type &record) override { return addResidualBlock(record); }
    ORVANTA_RESIDUAL_BLOCK_TERMS(ORVANTA_ADD_OPERATION)
#undef ORVANTA_ADD_OPERATION
    std::uint32_t beginGroup() override;
    void ignoredHook() override {}
    void clear() override;
    std::int32_t getType() const override { return 1; }

    const BlockRecord &blockRecord(const double *address) const override;

protected:
    // Null for an address that was never registered.
    const BlockRecord *findBlockRecord(const double *address) const;
    void makeOrdering();
    void makeOrderingIfNeeded() {
        if (!orderingMade) makeOrdering();
    }
    // Copies the free blocks into `state` and refreshes the orientations'
    // plus-Jacobians.
    void gatherState(Eigen::VectorXd &state);
    // Writes state ⊞ step into the free blocks' memory.
    template <class T>
    void writeStep(const Eigen::VectorXd &state, const Eigen::Matrix<T, Eigen::Dynamic, 1> &step);

    ResidualBlockStore store;
    Ordering orderingRecord;
    bool orderingMade = false;
    std::vector<std::int32_t> residualOffsets;
    std::int32_t stateTotal = 0, tangentTotal = 0, residualTotal = 0;

private:
    enum Category { POINTS, POSES, SPEED_BIAS, CAMERAS };
    void registerBlock(double *address, int size, bool constant, bool quaternion, Category category);
    const BlockRecord *reference(double *address);

    template <class Record>
    ResidualHandle addResidualBlock(const Record &record) {
        registerImplicitBlocks(record);
        makeOrderingIfNeeded();
        BlockReferences<Record> blocks;
        for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i] = reference(record.parameterBlocks[i]);
        residualOffsets.push_back(residualTotal);
        store.push(record, blocks);
        residualTotal += Record::RESIDUALS;
        return residualOffsets.size();
    }
    // Blocks a residual block refers to that no registration operation takes.
    template <class Record>
    void registerImplicitBlocks(const Record &) {}
    void registerImplicitBlocks(const ResidualBlock::RobustPoseGraphConstraint &record);

    std::unordered_map<const double *, std::size_t> blockIndex;
    std::vector<std::pair<std::size_t, double *>> freeBlocks;
    // Records keep their addresses while blocks are added (the store refers
    // to them; a switch weight is registered after the ordering).
    std::deque<BlockRecord> blockList;
    std::vector<std::size_t> categories[4];
    std::int32_t keptSize = 0, groupSize = 0;
};

} // namespace solver

#endif
