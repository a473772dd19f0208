// The residual terms with all Jacobians, in double and float, against Ceres
// automatic differentiation of the same residual written as a templated
// functor here (the reference), and the residual alone. Orientation Jacobians
// are over the four stored coefficients in both. allocs/eval counts heap
// allocations per evaluation (goal 0).

#include "solver/terms/term_fixtures.h"
#include "support/allocation_counting.h"

#include <benchmark/benchmark.h>
#include <ceres/autodiff_cost_function.h>
#include <ceres/jet.h>

#include <cmath>
#include <memory>

namespace bench_residual_terms {

namespace {

using namespace term_fixtures;

// --- The residuals as templated functors --------------------------------------

template <class J>
using V3 = Eigen::Matrix<J, 3, 1>;
// Quaternions are held as x, y, z, w, with the scalar part last.
template <class J>
using V4 = Eigen::Matrix<J, 4, 1>;

// Equals the inverse rotation only for a unit quaternion; nothing here normalises.
template <class J>
V4<J> conj(const V4<J> &q) {
    return V4<J>(-q(0), -q(1), -q(2), q(3));
}
// Hamilton product: the result rotates by b first and then by a. With a = (0, 0, 0, 1) it returns
// b.
template <class J>
V4<J> mul(const V4<J> &a, const V4<J> &b) {
    return V4<J>(
        a(3) * b(0) + a(0) * b(3) + a(1) * b(2) - a(2) * b(1), a(3) * b(1) - a(0) * b(2) + a(1) * b(3) + a(2) * b(0),
        a(3) * b(2) + a(0) * b(1) - a(1) * b(0) + a(2) * b(3), a(3) * b(3) - a(0) * b(0) - a(1) * b(1) - a(2) * b(2));
}
// Rotates v by a unit q without building a matrix. For a quarter turn about z, q = (0, 0, 0.7071,
// 0.7071) and v = (1, 0, 0): t = (0, 1.4142, 0), q(3) * t = (0, 1, 0) and u x t = (-1, 0, 0),
// which sum to (0, 1, 0).
template <class J>
V3<J> rotate(const V4<J> &q, const V3<J> &v) {
    const V3<J> u = q.template head<3>();
    const V3<J> t = J(2) * u.cross(v);
    return v + q(3) * t + u.cross(t);
}
// Rotation vector of a unit quaternion: its axis times the full angle, which is twice the acos of
// the scalar part.
template <class J>
V3<J> logarithm(const V4<J> &q) {
    using std::acos;
    using std::sqrt;
    // q and -q are the same rotation; the sign picks the one with the shorter angle. It is a plain
    // double, so it adds nothing to the derivatives.
    const double s = q(3) < J(0) ? -1.0 : 1.0;
    // Near the identity both acos and the root go to zero and their derivatives blow up, so the
    // linear form takes over. At the switch the half angle is about 0.0045 rad, where the two
    // forms differ by about three parts in a million.
    if (s * q(3) < J(0.99999)) {
        return (J(2 * s) * acos(J(s) * q(3)) / sqrt(J(1) - q(3) * q(3))) * q.template head<3>();
    }
    return J(2 * s) * q.template head<3>();
}
template <class J, int N>
Eigen::Map<Eigen::Matrix<J, N, 1>> outputOf(J *r) {
    return Eigen::Map<Eigen::Matrix<J, N, 1>>(r);
}
template <class J>
V4<J> blockQ(const J *q) {
    return V4<J>(q[0], q[1], q[2], q[3]);
}
template <class J>
V3<J> blockV(const J *v) {
    return V3<J>(v[0], v[1], v[2]);
}

// Takes a world point through the inverse body pose into the body, then through the camera
// transform into the camera, and compares the normalised image point with the measurement.
struct ReprojectionFunctor {
    ResidualBlock::ReprojectionError record;
    template <class J>
    bool operator()(const J *tb, const J *qb, const J *pw, const J *tc, const J *qc, J *r) const {
        // The explicit V3 turns the Eigen expression into a plain vector; without it the compiler
        // could not deduce J for rotate.
        const V3<J> pb = rotate(conj(blockQ(qb)), V3<J>(blockV(pw) - blockV(tb)));
        const V3<J> pc = rotate(blockQ(qc), pb) + blockV(tc);
        const J e0 = pc(0) / pc(2) - J(record.measurement[0]), e1 = pc(1) / pc(2) - J(record.measurement[1]);
        // The 2 by 2 weight is stored by columns, so the first row uses entries 0 and 2. In the
        // benchmark below the camera point is (0.3, 0.1, 3), so e1 = 0.0333 + 0.05 = 0.0833 and
        // r[1] = 300 * 0.0833 = 25.
        r[0] = J(record.weight[0]) * e0 + J(record.weight[2]) * e1;
        r[1] = J(record.weight[1]) * e0 + J(record.weight[3]) * e1;
        return true;
    }
};

// Here the camera transform comes from the record as constants, so derivatives are taken only for
// the body position, its orientation and the point.
struct DepthFunctor {
    ResidualBlock::ReprojectionErrorWithDepth record;
    template <class J>
    bool operator()(const J *p, const J *q, const J *x, J *r) const {
        const V4<J> qc(J(record.bodyToCameraRotation[0]), J(record.bodyToCameraRotation[1]),
                       J(record.bodyToCameraRotation[2]), J(record.bodyToCameraRotation[3]));
        const V3<J> tc(J(record.bodyToCameraTranslation[0]), J(record.bodyToCameraTranslation[1]),
                       J(record.bodyToCameraTranslation[2]));
        const V3<J> pc = rotate(qc, rotate(conj(blockQ(q)), V3<J>(blockV(x) - blockV(p)))) + tc;
        const V3<J> y =
            Eigen::Map<const Eigen::Matrix3f>(record.observationRotation.data()).cast<double>().cast<J>() * pc;
        // The depth is held at or above the bound, so a point at or behind the camera gives finite
        // values: y(2) = -1 gives 1 / h of about 1000. On the bound h is a constant and carries no
        // derivative. The bound is the float value widened to double, which differs slightly from
        // the double 0.001.
        const J h = y(2) > J(double(0.001f)) ? y(2) : J(double(0.001f));
        // The third row compares inverse depths: a depth of 2.5 against a measured 0.4 gives 0.
        const V3<J> e(y(0) / h, y(1) / h, J(1) / h - J(record.measuredInverseDepth));
        outputOf<J, 3>(r) =
            Eigen::Map<const Eigen::Matrix3f>(record.sqrtInformation.data()).cast<double>().cast<J>() * e;
        return true;
    }
};

struct PoseGraphFunctor {
    ResidualBlock::PoseGraphConstraint record;
    template <class J>
    bool operator()(const J *p1, const J *q1, const J *p2, const J *q2, J *r) const {
        const V4<J> measured(J(record.relativeRotation[0]), J(record.relativeRotation[1]),
                             J(record.relativeRotation[2]), J(record.relativeRotation[3]));
        const V3<J> t(J(record.relativeTranslation[0]), J(record.relativeTranslation[1]),
                      J(record.relativeTranslation[2]));
        const V4<J> q2c = conj(blockQ(q2));
        Eigen::Matrix<J, 6, 1> e;
        // Pose 1 is expressed in frame 2, the measured translation is subtracted, and the
        // difference is turned by the inverse of the measured rotation.
        e.template head<3>() = rotate(conj(measured), V3<J>(rotate(q2c, V3<J>(blockV(p1) - blockV(p2))) - t));
        // Twice the vector part of the rotation error has length 2 sin(angle / 2), close to the
        // angle when small: 0.1 rad gives 0.09996. Unlike logarithm() it does not choose between q
        // and -q, so the sign of the stored quaternions matters.
        e.template tail<3>() = J(2) * mul(conj(measured), mul(q2c, blockQ(q1))).template head<3>();
        outputOf<J, 6>(r) =
            Eigen::Map<const Eigen::Matrix<float, 6, 6>>(record.sqrtInformation.data()).cast<double>().cast<J>() * e;
        return true;
    }
};

// Links two key frames through one averaged inertial measurement. The three motion rows are
// divided by the time step, so deltaTime must not be zero.
struct ImuFunctor {
    ImuFactorWithNoise f;
    template <class J>
    bool operator()(const J *p1, const J *q1, const J *s1, const J *p2, const J *q2, const J *s2, J *r) const {
        const solver::NoiseParameters &n = f.noise;
        const J dt(f.factor.deltaTime);
        const V3<J> a(J(f.factor.specificForce[0]), J(f.factor.specificForce[1]), J(f.factor.specificForce[2]));
        const V3<J> w(J(f.factor.angularRate[0]), J(f.factor.angularRate[1]), J(f.factor.angularRate[2]));
        // A nine-value block holds velocity, gyroscope bias and accelerometer bias, in that order.
        const V3<J> v1 = blockV(s1), bg1 = blockV(s1 + 3), ba1 = blockV(s1 + 6);
        const V3<J> v2 = blockV(s2), bg2 = blockV(s2 + 3), ba2 = blockV(s2 + 6);
        // The bias-corrected force is turned into the world by the second frame's orientation. At
        // rest the sensor reads gravity upwards along z, so taking it off leaves zero.
        const V3<J> acc = rotate(blockQ(q2), V3<J>(a - ba1)) - V3<J>(J(0), J(0), J(n.gravityMagnitude));
        const V3<J> theta = logarithm(mul(conj(blockQ(q1)), blockQ(q2)));
        Eigen::Map<Eigen::Matrix<J, 15, 1>> out(r);
        out.template segment<3>(0) = (J(n.imuPositionWeight) / dt) * (blockV(p2) - blockV(p1) - dt * v1);
        out.template segment<3>(3) = J(n.imuAccelerationWeight) * ((v2 - v1) / dt - acc);
        out.template segment<3>(6) = J(n.imuRotationWeight) * (theta - (w - bg1) * dt) / dt;
        // The accelerometer bias comes first in the residual although it is last in the state
        // block; swapping these two segments would break the match with the record.
        out.template segment<3>(9) = J(1.0 / n.accBiasDeviation) * (ba2 - ba1);
        out.template segment<3>(12) = J(1.0 / n.gyroBiasDeviation) * (bg2 - bg1);
        return true;
    }
};

// The reduced state of the recovered IMU factor (vio = false) or of the VIO
// factor, in its row order.
template <class J, int Cols>
Eigen::Matrix<J, Cols, 1> reducedState(bool vio, const double *reference, const double *basis, double dt, const J *p1,
                                       const J *q1, const J *s1, const J *p2, const J *q2, const J *s2) {
    const V4<J> q1c = conj(blockQ(q1));
    const V4<J> ref = V4<J>(J(reference[0]), J(reference[1]), J(reference[2]), J(reference[3]));
    // World down seen from the first body frame. The two basis rows reduce it to two numbers,
    // since a direction has only two degrees of freedom.
    const V3<J> down = rotate(q1c, V3<J>(J(0), J(0), J(-1)));
    const V3<J> v1 = blockV(s1);
    Eigen::Matrix<J, Cols, 1> h;
    h(0) = J(basis[0]) * down(0) + J(basis[1]) * down(1) + J(basis[2]) * down(2);
    h(1) = J(basis[3]) * down(0) + J(basis[4]) * down(1) + J(basis[5]) * down(2);
    // Half the rotation vector, that is, the half angle about the axis, measured relative to the
    // reference rotation.
    const V3<J> rotation = J(0.5) * logarithm(mul(conj(ref), mul(q1c, blockQ(q2))));
    // With dt = 0, as the VIO factor passes, this is the plain displacement in the first body
    // frame; otherwise the part explained by the first velocity is removed.
    const V3<J> displacement = rotate(q1c, V3<J>(blockV(p2) - blockV(p1) - J(dt) * v1));
    const V3<J> velocity = rotate(q1c, V3<J>(blockV(s2) - v1));
    if (vio) {
        h.template segment<3>(2) = displacement;
        h.template segment<3>(5) = velocity;
        h.template segment<3>(8) = rotate(q1c, v1);
        h.template segment<3>(11) = rotation;
    } else {
        h.template segment<3>(2) = rotation;
        h.template segment<3>(5) = displacement;
        h.template segment<3>(8) = velocity;
    }
    // The biases follow the motion rows: 2 + 4 * 3 = 14 with the extra velocity segment, 2 + 3 * 3
    // = 11 without. Twelve bias values then fill 26 or 23 rows.
    const int b = vio ? 14 : 11;
    for (int i = 0; i < 6; ++i) h(b + i) = s1[3 + i];
    for (int i = 0; i < 6; ++i) h(b + 6 + i) = s2[3 + i];
    return h;
}

// The residual is linear in the reduced state, offset + matrix * h, so the nonlinearity sits
// entirely in reducedState().
struct RecoveredFunctor {
    solver::NonLinearRecoveredImuFactor f;
    template <class J>
    bool operator()(const J *p1, const J *q1, const J *s1, const J *p2, const J *q2, const J *s2, J *r) const {
        const auto h = reducedState<J, 23>(false, f.relativeRotation.data(), f.gravityBasis.data(), double(f.deltaTime),
                                           p1, q1, s1, p2, q2, s2);
        outputOf<J, 15>(r) = Eigen::Map<const Eigen::Matrix<double, 15, 1>>(f.offset.data()).cast<J>() +
                             Eigen::Map<const Eigen::Matrix<double, 15, 23>>(f.weightedJacobian.data()).cast<J>() * h;
        return true;
    }
};

struct VioFunctor {
    ResidualBlock::VioFactor f;
    template <class J>
    bool operator()(const J *p1, const J *q1, const J *s1, const J *p2, const J *q2, const J *s2, J *r) const {
        const auto h =
            reducedState<J, 26>(true, f.relativeRotation.data(), f.gravityBasis.data(), 0.0, p1, q1, s1, p2, q2, s2);
        outputOf<J, 26>(r) = Eigen::Map<const Eigen::Matrix<double, 26, 1>>(f.offset.data()).cast<J>() +
                             Eigen::Map<const Eigen::Matrix<double, 26, 26>>(f.sqrtInformation.data()).cast<J>() * h;
        return true;
    }
};

// --- Records, states and output buffers ----------------------------------------

struct Setup {
    // The pointer lists below refer to storage owned by this object, so a copy of a Setup would
    // still point into the original.
    std::vector<Block> state;
    std::vector<const double *> pointers;
    std::vector<double> jacobianStore;
    std::vector<float> jacobianStoreFloat;
    std::vector<double *> jacobians;
    std::vector<float *> jacobiansFloat;
    std::vector<double> residual;
    std::vector<float> residualFloat;

    Setup(std::vector<Block> blocks, int rows) : state(std::move(blocks)), residual(rows), residualFloat(rows) {
        std::size_t total = 0;
        // A Jacobian takes rows times block size values. For reprojection that is 2 * (3 + 4 + 3 +
        // 3 + 4) = 34.
        for (const Block &b : state) total += b.size() * std::size_t(rows);
        // Sized before any pointer is taken, since a later growth would move the storage and leave
        // the pointers dangling.
        jacobianStore.resize(total);
        jacobianStoreFloat.resize(total);
        std::size_t offset = 0;
        for (const Block &b : state) {
            pointers.push_back(b.data());
            jacobians.push_back(jacobianStore.data() + offset);
            jacobiansFloat.push_back(jacobianStoreFloat.data() + offset);
            // Jacobians lie one after another; for reprojection they start at 0, 6, 14, 20 and 26.
            offset += b.size() * std::size_t(rows);
        }
    }
};

void report(benchmark::State &state, long allocations) {
    state.counters["allocs/eval"] = double(allocations) / double(state.iterations());
}

// The order is the benchmark argument, which modeOf() casts directly; the label in modes() spells
// out the same numbers.
enum class Mode { DOUBLE, FLOAT, RESIDUAL_ONLY, AUTODIFF };

template <class Record, class CostFunction>
void run(benchmark::State &state, const Record &record, CostFunction &cost, Setup &s, Mode mode) {
    // The reference must compute the same residual.
    std::vector<double> reference(s.residual.size());
    cost.Evaluate(s.pointers.data(), reference.data(), nullptr);
    record.template evaluate<double>(s.pointers.data(), s.residual.data(), nullptr);
    for (std::size_t i = 0; i < reference.size(); ++i) {
        // The tolerance is absolute for values up to 1 and relative above: a residual of 25 may
        // differ by 2.5e-8. The check is made in double whatever the mode, so float results are
        // not compared.
        if (std::abs(reference[i] - s.residual[i]) > 1e-9 * std::max(1.0, std::abs(reference[i]))) {
            state.SkipWithError("the automatic-differentiation functor computes another residual");
            return;
        }
    }
    // Counts over the whole loop, and report() divides by the iterations; the check above stays
    // outside both the count and the timing.
    allocation_counting::start();
    for (auto _ : state) {
        switch (mode) {
        case Mode::DOUBLE:
            record.template evaluate<double>(s.pointers.data(), s.residual.data(), s.jacobians.data());
            break;
        case Mode::FLOAT:
            record.template evaluate<float>(s.pointers.data(), s.residualFloat.data(), s.jacobiansFloat.data());
            break;
        case Mode::RESIDUAL_ONLY:
            record.template evaluate<double>(s.pointers.data(), s.residual.data(), nullptr);
            break;
        case Mode::AUTODIFF: cost.Evaluate(s.pointers.data(), s.residual.data(), s.jacobians.data()); break;
        }
        // Both residual buffers are marked as used in all modes, so the compiler cannot drop the
        // evaluation and the loop overhead stays the same.
        benchmark::DoNotOptimize(s.residual.data());
        benchmark::DoNotOptimize(s.residualFloat.data());
        benchmark::ClobberMemory();
    }
    report(state, allocation_counting::stop());
}

Mode modeOf(const benchmark::State &state) { return Mode(state.range(0)); }

void BM_Reprojection(benchmark::State &state) {
    // A fixed seed gives the same state in every run and for all four modes.
    Random random(1);
    ReprojectionFunctor functor;
    functor.record.measurement = {0.1f, -0.05f};
    functor.record.weight = {300.0f, 0.0f, 0.0f, 300.0f};
    const Eigen::Quaterniond qb = random.rotation(), qc = random.rotation();
    const Eigen::Vector3d tb = random.vector(3, 5), tc = random.vector(3, 0.1);
    // Undoes the functor's chain from the chosen camera point outwards, which places the point at
    // depth 3, well away from the division by zero.
    const Eigen::Vector3d pw = tb + qb * (qc.conjugate() * (Eigen::Vector3d(0.3, 0.1, 3.0) - tc));
    Setup s({vectorBlock(tb), blockOf(qb), vectorBlock(pw), vectorBlock(tc), blockOf(qc)}, 2);
    // The numbers are the residual size and then the block sizes, in the order of the functor's
    // arguments and of the Setup list. The cost function deletes its functor, hence the heap copy.
    ceres::AutoDiffCostFunction<ReprojectionFunctor, 2, 3, 4, 3, 3, 4> cost(new ReprojectionFunctor(functor));
    run(state, functor.record, cost, s, modeOf(state));
}

void BM_ReprojectionWithDepth(benchmark::State &state) {
    Random random(2);
    DepthFunctor functor;
    functor.record.measuredInverseDepth = 0.4f;
    functor.record.sqrtInformation = weightMatrix<3>(random);
    const Eigen::Quaterniond q = random.rotation();
    const Eigen::Vector3d p = random.vector(3, 5);
    Setup s({vectorBlock(p), blockOf(q), vectorBlock(p + q * Eigen::Vector3d(0.2, 0.1, 2.4))}, 3);
    ceres::AutoDiffCostFunction<DepthFunctor, 3, 3, 4, 3> cost(new DepthFunctor(functor));
    run(state, functor.record, cost, s, modeOf(state));
}

void BM_PoseGraph(benchmark::State &state) {
    Random random(3);
    PoseGraphFunctor functor;
    functor.record.relativeTranslation = {0.5, -0.2, 0.1};
    const Eigen::Quaterniond r = random.rotation();
    functor.record.relativeRotation = {r.x(), r.y(), r.z(), r.w()};
    functor.record.sqrtInformation = weightMatrix<6>(random);
    const auto frames = twoKeyFrames(random);
    // Blocks 2 and 5 hold velocity and biases, which this residual does not use.
    Setup s({frames[0], frames[1], frames[3], frames[4]}, 6);
    ceres::AutoDiffCostFunction<PoseGraphFunctor, 6, 3, 4, 3, 4> cost(new PoseGraphFunctor(functor));
    run(state, functor.record, cost, s, modeOf(state));
}

void BM_ImuFactor(benchmark::State &state) {
    Random random(4);
    ImuFunctor functor{ImuFactorWithNoise{ResidualBlock::ImuFactor(), defaultNoise()}};
    functor.f.factor.deltaTime = 0.1f;
    functor.f.factor.specificForce = {0.2f, 0.1f, 9.8f};
    auto frames = twoKeyFrames(random);
    // Replaced before Setup takes its copy. An orientation near the first keeps the relative
    // rotation small, away from the half turn where logarithm() changes sign.
    frames[4] = blockOf(random.near(quaternionOf(frames[1]), 0.05));
    Setup s(frames, 15);
    ceres::AutoDiffCostFunction<ImuFunctor, 15, 3, 4, 9, 3, 4, 9> cost(new ImuFunctor(functor));
    run(state, functor.f, cost, s, modeOf(state));
}

void BM_RecoveredImuFactor(benchmark::State &state) {
    Random random(5);
    RecoveredFunctor functor;
    const auto frames = twoKeyFrames(random);
    functor.f = reducedStateFactor(random, frames, &solver::NonLinearRecoveredImuFactor::weightedJacobian, 0.1);
    // Set after the assignment above, which would overwrite it, and before the functor is copied
    // into the cost function.
    functor.f.deltaTime = 0.3f;
    Setup s(frames, 15);
    ceres::AutoDiffCostFunction<RecoveredFunctor, 15, 3, 4, 9, 3, 4, 9> cost(new RecoveredFunctor(functor));
    run(state, functor.f, cost, s, modeOf(state));
}

void BM_VioFactor(benchmark::State &state) {
    Random random(6);
    // Held on the heap because the 26 by 26 matrix of doubles alone takes 5408 bytes; ownership
    // later passes to the cost function without another copy.
    auto functor = std::make_unique<VioFunctor>();
    const auto frames = twoKeyFrames(random);
    functor->f = reducedStateFactor(random, frames, &ResidualBlock::VioFactor::sqrtInformation, 0.1);
    // A separate copy for run(), since functor is null once released.
    const ResidualBlock::VioFactor record = functor->f;
    Setup s(frames, 26);
    ceres::AutoDiffCostFunction<VioFunctor, 26, 3, 4, 9, 3, 4, 9> cost(functor.release());
    run(state, record, cost, s, modeOf(state));
}

void modes(benchmark::internal::Benchmark *b) {
    b->ArgName("double0_float1_residual2_autodiff3");
    for (int mode = 0; mode < 4; ++mode) b->Arg(mode);
}

BENCHMARK(BM_Reprojection)->Apply(modes);
BENCHMARK(BM_ReprojectionWithDepth)->Apply(modes);
BENCHMARK(BM_PoseGraph)->Apply(modes);
BENCHMARK(BM_ImuFactor)->Apply(modes);
BENCHMARK(BM_RecoveredImuFactor)->Apply(modes);
BENCHMARK(BM_VioFactor)->Apply(modes);

} // namespace

} // namespace bench_residual_terms
