/*
 * Files residual blocks by type and records the order in which they arrived. Each typed push hands
 * its record, the resolved block pointers and a fixed tag to append, which notes the tag and the
 * list position in the order before storing the record. ResidualBlockStore::evaluate later
 * switches on that tag to find the list again, so a tag here and its case there must change
 * together. The dense prior bypasses append because there is one slot for it instead of a list.
 */
#include "aft/solver/residual_block_store.h"

#include "util/base/error.h"

namespace aft {

void ResidualBlockStore::push(const Blocks::ReprojectionError &r, const std::array<const BlockRecord *, 5> &b) {
    append(reprojections, 0, r, b);
}
void ResidualBlockStore::push(const Blocks::ReprojectionErrorWithDepth &r,
                              const std::array<const BlockRecord *, 3> &b) {
    append(depthReprojections, 1, r, b);
}
// Tags need not be consecutive: no push uses 2, 3 or 15, and evaluate has no case for them.
void ResidualBlockStore::push(const Blocks::PoseGraphConstraint &r, const std::array<const BlockRecord *, 4> &b) {
    append(poseGraphConstraints, 4, r, b);
}
void ResidualBlockStore::push(const Blocks::RobustPoseGraphConstraint &r, const std::array<const BlockRecord *, 5> &b) {
    append(robustPoseGraphConstraints, 5, r, b);
}
void ResidualBlockStore::push(const Blocks::PositionPrior &r, const std::array<const BlockRecord *, 1> &b) {
    append(positionPriors, 6, r, b);
}
void ResidualBlockStore::push(const Blocks::OrientationPrior &r, const std::array<const BlockRecord *, 1> &b) {
    append(orientationPriors, 7, r, b);
}
void ResidualBlockStore::push(const Blocks::PosePrior &r, const std::array<const BlockRecord *, 2> &b) {
    append(posePriors, 8, r, b);
}
void ResidualBlockStore::push(const Blocks::AbsolutePositionPrior &r, const std::array<const BlockRecord *, 2> &b) {
    append(absolutePositionPriors, 9, r, b);
}
void ResidualBlockStore::push(const Blocks::ImuFactor &r, const std::array<const BlockRecord *, 6> &b) {
    append(imuFactors, 10, r, b);
}
void ResidualBlockStore::push(const Blocks::RecoveredImuFactor &r, const std::array<const BlockRecord *, 6> &b) {
    append(recoveredImuFactors, 11, r, b);
}
void ResidualBlockStore::push(const Blocks::VioFactor &r, const std::array<const BlockRecord *, 6> &b) {
    append(vioFactors, 12, r, b);
}
void ResidualBlockStore::push(const Blocks::SpeedBiasPrior &r, const std::array<const BlockRecord *, 1> &b) {
    append(speedBiasPriors, 13, r, b);
}
void ResidualBlockStore::push(const Blocks::GravityPrior &r, const std::array<const BlockRecord *, 1> &b) {
    append(gravityPriors, 14, r, b);
}
void ResidualBlockStore::push(const Blocks::GaugeFixConstraint &r, const std::array<const BlockRecord *, 1> &b) {
    append(gaugeFixes, 16, r, b);
}

void ResidualBlockStore::push(const slam::MarginalPrior &prior, const std::vector<const BlockRecord *> &b) {
    // A second prior would replace the first, which both entries would then
    // evaluate: the first lost, the second counted twice.
    ORVANTA_ASSERT(!hasGeneric, 346);
    generic.form = prior.form;
    generic.matrix = prior.matrix;
    generic.vector = prior.vector;
    generic.linearizationPoint = prior.linearizationPoint;
    genericBlocks = b;
    hasGeneric = true;
    // The index is a placeholder, since evaluate reads the single prior directly for tag 17.
    order.push_back({17, 0});
}

// The lists and the order must be emptied together, or a remaining entry would index into an empty
// list. The noise parameters stay, so the store can be filled again for the same settings.
void ResidualBlockStore::clear() {
    reprojections.clear();
    depthReprojections.clear();
    poseGraphConstraints.clear();
    robustPoseGraphConstraints.clear();
    positionPriors.clear();
    orientationPriors.clear();
    posePriors.clear();
    absolutePositionPriors.clear();
    gravityPriors.clear();
    gaugeFixes.clear();
    imuFactors.clear();
    recoveredImuFactors.clear();
    vioFactors.clear();
    speedBiasPriors.clear();
    // Dropping the flag is enough to allow another prior: the old matrix and block pointers stay
    // in place, unreachable once the order is empty, until the next push overwrites them.
    hasGeneric = false;
    order.clear();
}

} // namespace aft
