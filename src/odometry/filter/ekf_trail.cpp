// Camera-pose trail and whole-core copies. The only user of Eigen's sparse
// module in the filter.

#include "odometry/filter/ekf_implementation.h"

#include "parameters/parameters.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"

#include <Eigen/Eigenvalues>
#include <Eigen/SparseCore>

#include <algorithm>

namespace {

using Sparse = Eigen::SparseMatrix<double>;
using Triplets = std::vector<Eigen::Triplet<double>>;

// Entries that share a row and column are summed by setFromTriplets, so the lists built below name
// each cell at most once.
Sparse sparseOf(int n, const Triplets &entries) {
    Sparse m(n, n);
    m.setFromTriplets(entries.begin(), entries.end());
    m.makeCompressed();
    return m;
}

void addDiagonal(Triplets &entries, int from, int to, double value = 1) {
    for (int r = from; r < to; ++r) entries.emplace_back(r, r, value);
}

// Positions and quaternion values differ in scale by many orders, so the
// pose block is judged by its correlation matrix: one whose smallest
// eigenvalue is below this is singular, and its inverse would carry rounding
// noise, or NaN, into the whole covariance.
constexpr double MIN_POSE_CORRELATION_EIGENVALUE = 1e-10;

using Matrix7d = Eigen::Matrix<double, 7, 7>;
using Vector7d = Eigen::Matrix<double, 7, 1>;

// Scales the block to a unit diagonal, inverts that through its eigenvalues and undoes the
// scaling. A variance of 4 gives the factor 0.5, applied from both sides: 0.5 * 4 * 0.5 = 1. On
// false, `inverse` is left untouched.
bool invertPoseBlock(const Matrix7d &block, Matrix7d &inverse) {
    const Vector7d variances = block.diagonal();
    // Written as a negated comparison so that NaN fails as well as zero and negative variances;
    // the square root and reciprocal below need positive, finite values.
    if (!(variances.array() > 0).all() || !variances.allFinite()) return false;
    const Vector7d unscale = variances.cwiseSqrt().cwiseInverse();
    const Matrix7d correlation = unscale.asDiagonal() * block * unscale.asDiagonal();
    const Eigen::SelfAdjointEigenSolver<Matrix7d> solver(correlation);
    // The solver sorts eigenvalues in increasing order, so entry 0 is the smallest. The negation
    // again turns NaN into a refusal.
    if (solver.info() != Eigen::Success || !(solver.eigenvalues()(0) > MIN_POSE_CORRELATION_EIGENVALUE)) return false;
    const Matrix7d correlationInverse =
        solver.eigenvectors() * solver.eigenvalues().cwiseInverse().asDiagonal() * solver.eigenvectors().transpose();
    inverse = unscale.asDiagonal() * correlationInverse * unscale.asDiagonal();
    return true;
}

// x ← S x and P ← S P Sᵀ through work storage; `xResult` and `result`
// receive the old state's and covariance's storage.
void applyTrailMap(const Sparse &S, Eigen::VectorXd &x, Eigen::MatrixXd &P, Eigen::VectorXd &xResult,
                   Eigen::MatrixXd &work, Eigen::MatrixXd &result) {
    xResult.noalias() = S * x;
    x.swap(xResult);
    // P.transpose() is not needed for the product, but the buffers must be distinct: noalias()
    // writes straight into the target while its operands are still being read.
    work.noalias() = P * S.transpose();
    result.noalias() = S * work;
    P.swap(result);
}

} // namespace

struct EKFTrailMatrices {
    // shift[k]: current pose into slot 0, slots 0..k-1 one older, slot k dropped.
    std::vector<Sparse> shift;
    // Tiny diagonal noise on slot 0, added after each shift. Slot 0 is then an exact copy of the
    // current pose, which without the noise would make the joint covariance singular.
    Sparse augmentNoise;
    // Slots 1.. one newer, the last slot left empty.
    Sparse dropNewest;
};

// Defined here because the type is complete only in this file; deleting it elsewhere would not run
// the destructors of its matrices.
void EKFTrailMatricesDeleter::operator()(EKFTrailMatrices *matrices) const { delete matrices; }

// Precomputes the maps from the dimensions, the layout and the noise scale, so it must run before
// the trail is first shifted and again if one of these changes.
void EKFImplementation::buildTrailMatrices() {
    trail.reset(new EKFTrailMatrices());
    const int n = stateDimension;
    const int cam = layout.cam;
    // Index of the first point value, which is also one past the last trail value.
    const int points = n - pointValueCount;
    for (int k = 0; k < trailLength; ++k) {
        Triplets entries;
        addDiagonal(entries, 0, cam);
        for (int t = 0; t < 3; ++t) entries.emplace_back(cam + t, layout.pos + t, 1.0);
        for (int t = 0; t < 4; ++t) entries.emplace_back(cam + 3 + t, layout.ori + t, 1.0);
        // With cam = 16 and k = 2, rows 23 to 36 take columns 16 to 29. Columns 30 to 36, the old
        // slot 2, are read by no row, and the diagonal resumes at 37.
        for (int r = cam; r < cam + 7 * k; ++r) entries.emplace_back(r + 7, r, 1.0);
        addDiagonal(entries, cam + 7 * (k + 1), n);
        trail->shift.push_back(sparseOf(n, entries));
    }
    Triplets drop;
    addDiagonal(drop, 0, cam);
    // The last slot's seven rows get no entry, so its state values and its rows and columns of the
    // covariance become zero.
    for (int r = cam; r + 7 < points; ++r) drop.emplace_back(r, r + 7, 1.0);
    addDiagonal(drop, points, n);
    trail->dropNewest = sparseOf(n, drop);

    Triplets noise;
    if (trailLength > 0) addDiagonal(noise, cam, cam + 7, 1e-12 * scale);
    trail->augmentNoise = sparseOf(n, noise);
}

// Copies the current pose into slot 0 and drops slot k, where -1 stands for the last slot. State,
// covariance, time stamps and first estimates must all shift by the same k, or a slot's parts
// would belong to different poses.
void EKFImplementation::augmentPoseTrail(int k) {
    if (k == -1) k = trailLength - 1;
    const Sparse &shift = util::at(trail->shift, static_cast<std::size_t>(k));
    // Checked before anything moves, so that a failure leaves state,
    // covariance and time stamps consistent.
    double t = 0;
    ORVANTA_ASSERT(time(t), 1376);

    applyTrailMap(shift, state, covariance, trailStateWork, updateWork, symmetricWork);
    covariance += trail->augmentNoise;

    // While the trail is still filling, slot k may have no time stamp yet. Nothing is erased then
    // and the list grows by one; otherwise its length stays the same.
    if (k < static_cast<int>(trailTimeStamps.size())) trailTimeStamps.erase(trailTimeStamps.begin() + k);
    trailTimeStamps.insert(trailTimeStamps.begin(), t);

    // The first estimates move with their poses; slot 0 starts from the
    // current pose's, held or as just copied in.
    for (int j = k; j > 0; --j) {
        // Runs from k downwards so that each slot is read before it is overwritten.
        trailFirstEstimates.segment<7>(7 * j) = trailFirstEstimates.segment<7>(7 * (j - 1));
        hasFirstEstimate[std::size_t(j)] = hasFirstEstimate[std::size_t(j - 1)];
    }
    trailFirstEstimates.head<7>() = currentPoseFirstEstimate();
    hasFirstEstimate[0] = 1;
}

// Not a full undo of augmentPoseTrail: the pose dropped there stays lost. The list is one time
// stamp shorter afterwards, which makes conditionOnLastPose skip until the trail is full again.
void EKFImplementation::removeNewestTrailPose() {
    if (trailTimeStamps.empty()) util::throwError("Cannot remove the newest trail pose: the trail holds none.");
    applyTrailMap(trail->dropNewest, state, covariance, trailStateWork, updateWork, symmetricWork);
    trailTimeStamps.erase(trailTimeStamps.begin());
    for (int j = 0; j + 1 < trailLength; ++j) {
        trailFirstEstimates.segment<7>(7 * j) = trailFirstEstimates.segment<7>(7 * (j + 1));
        hasFirstEstimate[std::size_t(j)] = hasFirstEstimate[std::size_t(j + 1)];
    }
    if (trailLength > 0) hasFirstEstimate.back() = 0;
}

// Has to run before `state` takes over the values of `next`, since it finds the changed poses by
// comparing the two exactly. Slots without a first estimate are passed over.
void EKFImplementation::refreshChangedFirstEstimates(const Eigen::VectorXd &next) {
    for (int j = 0; j < trailLength; ++j) {
        const int at = layout.positionIndex(j);
        if (hasFirstEstimate[std::size_t(j)] && next.segment<7>(at) != state.segment<7>(at))
            trailFirstEstimates.segment<7>(7 * j) = next.segment<7>(at);
    }
}

// Conditions the covariance on the last trail pose with P_aa - P_ab P_bb⁻¹ P_ba and leaves the
// state values alone. Both refusals come before the first change, so a skipped call alters
// nothing.
void EKFImplementation::conditionOnLastPose() {
    if (static_cast<int>(trailTimeStamps.size()) < trailLength) {
        util::warn("trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose");
        return;
    }
    if (trailLength == 0) return;
    // Start of the last slot: with cam = 16, three poses and no points the state has 37 values and
    // b = 30.
    const int b = stateDimension - pointValueCount - 7;
    Matrix7d inverse;
    if (!invertPoseBlock(covariance.block<7, 7>(b, b), inverse)) {
        util::warn("Covariance of the last trail pose is singular, skipping conditionOnLastPose");
        return;
    }
    trailTimeStamps.pop_back();

    // Computed into its own matrix while the cross blocks still hold their values; they are zeroed
    // only after the subtraction has used them.
    const Eigen::MatrixXd gain = covariance.block(0, b, b, 7) * inverse;
    covariance.topLeftCorner(b, b).noalias() -= gain * covariance.block(b, 0, 7, b);
    covariance.block(0, b, b, 7).setZero();
    covariance.block(b, 0, 7, b).setZero();
    const double deviation = parameters->core.conditionOnLastPoseVariance; // a deviation, whatever its name says
    // The filter stores its covariance multiplied by `scale`, as update() does with the noise, so
    // a fresh variance needs the factor too.
    covariance.block<7, 7>(b, b) = Eigen::Matrix<double, 7, 7>::Identity() * (deviation * deviation * scale);
}

// Clearing the full rows and columns removes the old point's correlation with the rest of the
// state. The new variance has to be set afterwards, since the clearing covers the diagonal block
// too.
void EKFImplementation::resetPoint(int a, const Eigen::Vector3d &position) {
    checkPointEntry(a);
    const int i = pointEntryIndex(a);
    covariance.middleRows<3>(i).setZero();
    covariance.middleCols<3>(i).setZero();
    state.segment<3>(i) = position;
    const double deviation = parameters->core.statePointInitialStd;
    covariance.block<3, 3>(i, i) = Eigen::Matrix3d::Identity() * (deviation * deviation * scale);
}

void EKFImplementation::coreState(Eigen::VectorXd &x, Eigen::MatrixXd &P) const {
    const int c = layout.cam;
    x = state.head(c);
    P = covariance.topLeftCorner(c, c);
}

// Accepts larger inputs and uses their leading part, so a whole state may be passed. The
// covariance is taken as it stands, with `scale` already in it, which is how coreState hands it
// out.
void EKFImplementation::setCoreState(const Eigen::VectorXd &x, const Eigen::MatrixXd &P) {
    const int c = layout.cam;
    if (x.size() < c || P.rows() < c || P.cols() < c)
        util::throwError("Core state needs %d values and a %d x %d covariance, got %d and %d x %d.", c, c, c,
                         static_cast<int>(x.size()), static_cast<int>(P.rows()), static_cast<int>(P.cols()));
    state.head(c) = x.head(c);
    covariance.topLeftCorner(c, c) = P.topLeftCorner(c, c);
    // The time stamps and first estimates belong to the state just replaced, so they are dropped
    // with it.
    trailTimeStamps.clear();
    std::fill(hasFirstEstimate.begin(), hasFirstEstimate.end(), 0);
    inertial->forgetFirstEstimate();
}

// The last matrix is the shift that drops the oldest slot, the one augmentPoseTrail(-1) applies,
// here as a dense copy.
Eigen::MatrixXd EKFImplementation::trailShiftMatrix() const {
    if (trail->shift.empty()) util::throwError("The filter has no camera trail.");
    return Eigen::MatrixXd(trail->shift.back());
}
