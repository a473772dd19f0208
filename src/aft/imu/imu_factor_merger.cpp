/*
 * Joins two IMU factors that share key frame 1 by stacking them in one linear system and
 * eliminating that key frame. A fills rows 0 to 14 and B rows 15 to 29; each key frame has 15
 * columns, in the order position, orientation, velocity, gyroscope bias, accelerometer bias. The
 * public merges all run the same private merge and differ in the factor they build from its linear
 * result. They share one QR system that each run clears and refills, so an instance can do only
 * one merge at a time.
 */
#include "aft/imu/imu_factor_merger.h"

#include "solver/own/qr_system.h"
#include "solver/terms/quaternion_helpers.h"

#include <Eigen/Geometry>

namespace aft {

namespace {

using RowMajor15x3 = Eigen::Matrix<double, 15, 3, Eigen::RowMajor>;
using RowMajor15x4 = Eigen::Matrix<double, 15, 4, Eigen::RowMajor>;
using RowMajor15x9 = Eigen::Matrix<double, 15, 9, Eigen::RowMajor>;

// One key frame's state as the merge evaluates it.
struct MergeState {
    Eigen::Vector3d position;
    Eigen::Vector4d orientation; // x, y, z, w
    // Points at the caller's nine values, which must outlive the merge; position and orientation
    // are copies.
    const double *speedBias;
};

Eigen::Vector4d mergeStoredOrientation(const std::array<double, 4> &q) {
    return Eigen::Map<const Eigen::Vector4d>(q.data());
}

// Which orientations a merge linearises at: the key frames' own for
// recovered factors, the factors' stored ones otherwise (key frame 1 takes
// A's second).
bool mergeOrientations(const ImuFactorMerger::Input<solver::NonLinearRecoveredImuFactor> &, Eigen::Vector4d *) {
    // `out` stays unset here, so the caller must look at the result before reading it. Overload
    // resolution prefers this plain function to the template below for recovered factors.
    return false;
}
template <class Factor>
bool mergeOrientations(const ImuFactorMerger::Input<Factor> &input, Eigen::Vector4d *out) {
    // A's second and B's first orientation both belong to key frame 1, but only one can be used:
    // the two factors have to be evaluated at the same state for their columns 15 to 29 to mean
    // the same thing.
    out[0] = mergeStoredOrientation(input.a->firstOrientation);
    out[1] = mergeStoredOrientation(input.a->secondOrientation);
    out[2] = mergeStoredOrientation(input.b->secondOrientation);
    return true;
}

class ImuFactorMergerImpl : public ImuFactorMerger {
public:
    ImuFactorMergerImpl() : system(solver::QRSystem::build()) {}

    bool mergeRecovered(const Input<solver::NonLinearRecoveredImuFactor> &input,
                        solver::NonLinearRecoveredImuFactor &out) override {
        LinearImuFactor linear;
        Eigen::Matrix<double, 15, 1> r;
        if (!merge(input, linear, r)) return false;
        // Only the outer key frames 0 and 2 go into the new factor. `r` is the merged residual at
        // their current states.
        makeRecoveredImuFactor({linear, *input.poses[0], *input.poses[2], input.speedBiases[0], input.speedBiases[2],
                                input.deltaTime, r.data()},
                               out);
        return true;
    }

    bool mergeIncrement(const Input<IncrementImuFactor> &input, IncrementImuFactor &out) override {
        LinearImuFactor linear;
        Eigen::Matrix<double, 15, 1> r;
        if (!merge(input, linear, r)) return false;
        fillImuFactor({linear, *input.poses[0], *input.poses[2], input.speedBiases[0], input.speedBiases[2],
                       input.deltaTime, r.data()},
                      out);
        return true;
    }

    bool mergeLinear(const Input<LinearImuFactor> &input, LinearImuFactor &out) override {
        LinearImuFactor linear;
        Eigen::Matrix<double, 15, 1> r;
        if (!merge(input, linear, r)) return false;
        // `r` is not needed here because `linear.c` already accounts for it, and `deltaTime` plays
        // no part in a linear factor.
        out = linear;
        return true;
    }

private:
    template <class Factor>
    bool merge(const Input<Factor> &input, LinearImuFactor &linear, Eigen::Matrix<double, 15, 1> &r) {
        MergeState states[3];
        Eigen::Vector4d stored[3];
        const bool useStored = mergeOrientations(input, stored);
        for (int k = 0; k < 3; ++k) {
            states[k].position = input.poses[k]->translation();
            states[k].orientation = useStored ? stored[k] : util::quaternionToScalarLast(input.poses[k]->rotation());
            states[k].speedBias = input.speedBiases[k];
        }
        // Drops what the last merge left behind, including a system only partly eliminated by a
        // failed run.
        system->clear();
        addFactor(*input.a, 0, 0, 1, states[0], states[1]);
        addFactor(*input.b, 1, 1, 2, states[1], states[2]);
        // On failure `linear` and `r` are still unset, which is why the public methods return
        // before they touch `out`.
        if (!eliminateMiddleKeyFrame()) return false;
        extractLinearFactor(states[0], states[2], linear, r);
        return true;
    }

    template <class Factor>
    void addFactor(const Factor &factor, int index, int a, int b, const MergeState &first, const MergeState &second) {
        const double *parameters[6] = {first.position.data(),  first.orientation.data(),  first.speedBias,
                                       second.position.data(), second.orientation.data(), second.speedBias};
        Eigen::Matrix<double, 15, 1> e;
        RowMajor15x3 positionA, positionB;
        RowMajor15x4 quaternionA, quaternionB;
        RowMajor15x9 speedBiasA, speedBiasB;
        double *jacobians[6] = {positionA.data(), quaternionA.data(), speedBiasA.data(),
                                positionB.data(), quaternionB.data(), speedBiasB.data()};
        factor.evaluate(parameters, e.data(), jacobians);
        // Turns the four quaternion columns into three rotation columns (15x4 times 4x3), so that
        // orientation takes three columns in the system like the other state parts. Each side must
        // use the orientation its factor was evaluated at.
        const Eigen::Matrix<double, 15, 3> orientationA =
            quaternionA * solver::quaternionLeftMatrixVectorRows(first.orientation);
        const Eigen::Matrix<double, 15, 3> orientationB =
            quaternionB * solver::quaternionLeftMatrixVectorRows(second.orientation);
        for (int k = 0; k < 5; ++k) {
            // The 15 residuals enter as five blocks of three rows. For B (index 1, b = 2) with k =
            // 3 the row is 15 + 9 = 24, and with m = 1 its second speed and bias block lands in
            // column 30 + 6 + 3 = 39, key frame 2's gyroscope bias.
            const int row = 15 * index + 3 * k;
            addJacobianBlock(row, 15 * a, positionA.middleRows<3>(3 * k));
            addJacobianBlock(row, 15 * a + 3, orientationA.middleRows<3>(3 * k));
            addJacobianBlock(row, 15 * b, positionB.middleRows<3>(3 * k));
            addJacobianBlock(row, 15 * b + 3, orientationB.middleRows<3>(3 * k));
            for (int m = 0; m < 3; ++m) {
                addJacobianBlock(row, 15 * a + 6 + 3 * m, speedBiasA.block<3, 3>(3 * k, 3 * m));
                addJacobianBlock(row, 15 * b + 6 + 3 * m, speedBiasB.block<3, 3>(3 * k, 3 * m));
            }
            system->setResidual(row, e.segment<3>(3 * k));
        }
    }

    template <class Block>
    void addJacobianBlock(int row, int column, const Block &block) {
        // Copies the row-major block expression into a concrete 3x3 matrix, so one call serves all
        // block types.
        const Eigen::Matrix3d dense = block;
        system->setBlock(row, column, dense);
    }

    // Key frame 1's columns, each with a row block of B as pivot: position,
    // accelerometer bias, gyroscope bias, velocity, orientation.
    bool eliminateMiddleKeyFrame() {
        // In {24, 27}, row 24 is B's fourth block (15 + 9) and column 27 is key frame 1's
        // accelerometer bias (15 + 12). The five pivots use up rows 15 to 29, which leaves rows 0
        // to 14 for the merged factor; extractLinearFactor depends on that.
        static constexpr int PIVOTS[5][2] = {{15, 15}, {24, 27}, {27, 24}, {18, 21}, {21, 18}};
        for (const auto &pivot : PIVOTS) {
            if (!system->eliminate(pivot[0], pivot[1], true)) return false;
        }
        return true;
    }

    void extractLinearFactor(const MergeState &first, const MergeState &last, LinearImuFactor &linear,
                             Eigen::Matrix<double, 15, 1> &r) {
        linear.j0 = system->jacobian(0, 15, 15);
        linear.j1 = system->jacobian(30, 15, 15);
        r = system->residual(15);
        Eigen::Matrix<double, 15, 1> x0, x1;
        x0 << first.position, Eigen::Vector3d::Zero(), Eigen::Map<const Eigen::Matrix<double, 9, 1>>(first.speedBias);
        x1 << last.position, Eigen::Vector3d::Zero(), Eigen::Map<const Eigen::Matrix<double, 9, 1>>(last.speedBias);
        // Moves the linearisation point into the constant, so that j0 * x0 + j1 * x1 + c gives `r`
        // again at the current states. In one dimension, r = 0.5, j0 = 2, x0 = 1, j1 = -1 and x1 =
        // 3 give c = 0.5 - 2 + 3 = 1.5. The orientation entries of x0 and x1 are zero because
        // rotation is measured from the orientations stored below.
        linear.c = r - linear.j0 * x0 - linear.j1 * x1;
        Eigen::Map<Eigen::Vector4d>(linear.firstOrientation.data()) = first.orientation;
        Eigen::Map<Eigen::Vector4d>(linear.secondOrientation.data()) = last.orientation;
    }

    std::unique_ptr<solver::QRSystem> system;
};

} // namespace

ImuFactorMerger::~ImuFactorMerger() = default;

std::unique_ptr<ImuFactorMerger> ImuFactorMerger::build() { return std::make_unique<ImuFactorMergerImpl>(); }

} // namespace aft
