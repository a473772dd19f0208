// The camera-IMU spline problem of the calibration tool.
// - accel/gyro terms: linearising and error-only evaluation of the inertial
//   terms, "per_sample" seconds and "allocs_per_sample";
// - step parts: one Levenberg-Marquardt step on 60 s at 200 Hz (two cameras,
//   20 Hz frames) split into linearise, assemble, factorise + solve and the
//   error pass, for the hash accumulator with the AMD-ordered sparse LDLT it
//   fed before, Eigen's sparse LDLT in the natural order, and the knot band
//   accumulator with its band-and-border solve (compare the times; the band
//   parts report "allocations" and the increment's "relative_difference");
// - against Ceres: the inertial and pose terms of a 10 s problem, started
//   from moved knots and zero biases, solved by our optimiser and by Ceres
//   (sparse normal Cholesky, Levenberg-Marquardt) with the same residuals as
//   cost functions over the five knot blocks of each sample and our analytic
//   Jacobians; "seconds" to convergence and "final_cost" of each (Ceres'
//   cost is half the sum of squares: it is reported doubled, as ours);
// - against Ceres, the whole problem: the same with the corner reprojection
//   terms of both cameras (Huber 4 px, T_i_c, intrinsics and the camera
//   time offset estimated) from moved extrinsics and a zero offset;
// - nearest gyroscope sample: the linear scan the initialisation uses against
//   a binary search with the same rule (first on ties, index >= 1) on sorted
//   samples; both must agree ("mismatches" 0), compare "per_query".

#include "calibcore/optimization/knot_band_accumulator.h"
#include "calibcore/optimization/spline_linearize.h"
#include "calibcore/optimization/spline_optimization.h"
#include "calibcore/spline/spline_problem.h"
#include "calibration/init/imu_rotation_init.h"
#include "support/allocation_counting.h"

#include <benchmark/benchmark.h>
#include <ceres/ceres.h>

#include <chrono>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

namespace bench_calibration_spline {

namespace {

using spline_problem::Optimizer;

// The corner terms' Huber threshold (pixels) of every solve here, ours and
// Ceres'. The optimiser's own copy is set by its steps only, so a problem
// built before any step must not read it.
constexpr double HUBER_THRESHOLD_PX = 4.0;

// The optimiser of a noise-free problem of the given length, at the truth.
Optimizer &problemOfSeconds(double seconds) {
    // One optimiser per distinct duration, built on first use and then shared by the benchmarks
    // that ask for it, so setup is paid once. The unique_ptr keeps the returned reference valid
    // when other durations are added. A change made through the reference is seen by each later
    // user.
    static std::map<double, std::unique_ptr<Optimizer>> problems;
    auto &slot = problems[seconds];
    if (!slot) {
        spline_problem::ProblemShape shape;
        shape.duration_s = seconds;
        const auto problem = spline_problem::makeSplineProblem(shape);
        slot = spline_problem::makeOptimizer(problem, problem.calibration, true, problem.gravity);
        slot->common_data.huber_threshold = HUBER_THRESHOLD_PX;
        slot->common_data.optimize_cam_time_offset = true;
    }
    return *slot;
}

using Linearizer = calibcore::LinearizeSplineOpt<5, double, calibcore::SparseHashAccumulator<double>>;
using ErrorOnly = calibcore::ComputeErrorSplineOpt<5, double>;

// Linearizer and ErrorOnly share the accumulate_* calls, so one body times both; Accel picks the
// sample kind at compile time.
template <class Evaluation, bool Accel>
void BM_InertialTerms(benchmark::State &state) {
    Optimizer &opt = problemOfSeconds(10);
    const std::size_t samples = Accel ? opt.accel_samples.size() : opt.gyro_samples.size();
    long allocations = 0;
    for (auto _ : state) {
        // The evaluation sums into its error, so each pass needs a new one. Its construction falls
        // inside the timing but before the allocation count starts.
        Evaluation evaluation(opt.opt_size, &opt.spline, opt.common_data);
        allocation_counting::start();
        if constexpr (Accel) {
            evaluation.accumulate_accel(opt.accel_samples);
        } else {
            evaluation.accumulate_gyro(opt.gyro_samples);
        }
        allocations = allocation_counting::stop();
        benchmark::DoNotOptimize(evaluation.error);
    }
    // Seconds per sample through the inverted rate: with 2000 samples, a pass of 2 ms reads as 1
    // us.
    state.counters["per_sample"] = benchmark::Counter(double(samples), benchmark::Counter::kIsIterationInvariantRate |
                                                                           benchmark::Counter::kInvert);
    state.counters["allocs_per_sample"] = double(allocations) / double(samples);
}
BENCHMARK_TEMPLATE(BM_InertialTerms, Linearizer, true)
    ->Name("accumulate_accel/linearize")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_InertialTerms, ErrorOnly, true)->Name("accumulate_accel/error")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_InertialTerms, Linearizer, false)
    ->Name("accumulate_gyro/linearize")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_InertialTerms, ErrorOnly, false)->Name("accumulate_gyro/error")->Unit(benchmark::kMillisecond);

// Works for the hash linearisation, the band linearisation and the error-only evaluation, which
// offer the same accumulate_* calls. Pose terms are left out, so an error taken after this call
// holds the corner, accelerometer and gyroscope parts.
template <class Evaluation>
void evaluateAllTerms(Evaluation &evaluation, const Optimizer &opt) {
    for (const auto &frame : opt.corner_frames) {
        calibcore::visitCamera([&](const auto &cam) { evaluation.accumulate_corners(frame, cam); },
                               opt.calib->intrinsics.at(std::size_t(frame.cam_id)).camera);
    }
    evaluation.accumulate_accel(opt.accel_samples);
    evaluation.accumulate_gyro(opt.gyro_samples);
}

// The hash accumulator with its sparse assembly and AMD-ordered sparse LDLT
// (the optimiser's former path), Eigen's sparse LDLT in the natural order on
// the same matrix, and the knot band accumulator with its band-and-border
// solve, on one linearisation of the 60 s problem.
using BandLinearizer = calibcore::LinearizeSplineOpt<5, double, calibcore::KnotBandAccumulator>;

void BM_StepLinearize(benchmark::State &state) {
    Optimizer &opt = problemOfSeconds(60);
    for (auto _ : state) {
        // A new accumulator per iteration: reusing one would add the same terms to it again.
        Linearizer lin(opt.opt_size, &opt.spline, opt.common_data);
        evaluateAllTerms(lin, opt);
        benchmark::DoNotOptimize(lin.error);
    }
    state.counters["state_size"] = double(opt.opt_size);
}
BENCHMARK(BM_StepLinearize)->Name("step_60s/hash/linearize")->Unit(benchmark::kMillisecond);

// One linearisation shared by the assembly and solve measurements.
Linearizer &linearizedSixtySeconds() {
    // Built on first use, so a solve benchmark also works when a filter runs it alone.
    static std::unique_ptr<Linearizer> lin;
    if (!lin) {
        Optimizer &opt = problemOfSeconds(60);
        lin = std::make_unique<Linearizer>(opt.opt_size, &opt.spline, opt.common_data);
        evaluateAllTerms(*lin, opt);
        lin->accum.buildSparseHessian();
    }
    return *lin;
}

BandLinearizer &bandLinearizedSixtySeconds() {
    static std::unique_ptr<BandLinearizer> lin;
    if (!lin) {
        Optimizer &opt = problemOfSeconds(60);
        lin = std::make_unique<BandLinearizer>(opt.opt_size, &opt.spline, opt.common_data);
        evaluateAllTerms(*lin, opt);
    }
    return *lin;
}

void BM_StepAssemble(benchmark::State &state) {
    Linearizer &lin = linearizedSixtySeconds();
    for (auto _ : state) {
        lin.accum.buildSparseHessian();
        benchmark::DoNotOptimize(lin.accum.H.nonZeros());
    }
    state.counters["nonzeros"] = double(lin.accum.H.nonZeros());
}
BENCHMARK(BM_StepAssemble)->Name("step_60s/hash/assemble")->Unit(benchmark::kMillisecond);

// Linearising straight into the band storage: there is no assembly pass.
void BM_StepBandLinearize(benchmark::State &state) {
    Optimizer &opt = problemOfSeconds(60);
    long allocations = 0;
    for (auto _ : state) {
        // Counting starts before the constructor, so the figure includes the band storage itself,
        // unlike the per-sample count in BM_InertialTerms.
        allocation_counting::start();
        BandLinearizer lin(opt.opt_size, &opt.spline, opt.common_data);
        evaluateAllTerms(lin, opt);
        allocations = allocation_counting::stop();
        benchmark::DoNotOptimize(lin.error);
    }
    state.counters["allocations"] = double(allocations);
}
BENCHMARK(BM_StepBandLinearize)->Name("step_60s/band/linearize_and_assemble")->Unit(benchmark::kMillisecond);

// A damping of one millionth of each diagonal entry, with a floor that takes over below 1e-12: an
// entry of 2e4 gets 0.02 and an entry of 0 gets 1e-18, so that an unobserved state still receives
// a positive value. Returning a VectorXd evaluates the expression before its operands go away.
Eigen::VectorXd stepDamping(const Eigen::VectorXd &diagonal) { return (1e-6 * diagonal).cwiseMax(1e-18); }

void BM_StepSolve(benchmark::State &state) {
    Linearizer &lin = linearizedSixtySeconds();
    const Eigen::VectorXd damping = stepDamping(lin.accum.hessianDiagonal());
    for (auto _ : state) {
        bool solved = false;
        const Eigen::VectorXd x = calibcore::solveLinearSystem(lin.accum, &damping, &solved);
        benchmark::DoNotOptimize(x.data());
    }
}
BENCHMARK(BM_StepSolve)->Name("step_60s/hash/factorize_and_solve")->Unit(benchmark::kMillisecond);

void BM_StepSolveNaturalOrder(benchmark::State &state) {
    Linearizer &lin = linearizedSixtySeconds();
    const Eigen::VectorXd damping = stepDamping(lin.accum.hessianDiagonal());
    for (auto _ : state) {
        // The damping is written into the matrix, so each pass works on a copy; the shared H stays
        // undamped for the other benchmarks. The copy is part of the measured time.
        calibcore::SparseHashAccumulator<double>::SparseMat a = lin.accum.H;
        for (Eigen::Index k = 0; k < a.rows(); ++k) a.coeffRef(k, k) += damping[k];
        // Only the lower triangle is read, and the natural ordering leaves rows and columns where
        // they are, so the time shows the fill-in of the matrix as it is laid out.
        Eigen::SimplicialLDLT<calibcore::SparseHashAccumulator<double>::SparseMat, Eigen::Lower,
                              Eigen::NaturalOrdering<std::int32_t>>
            ldlt(a);
        const Eigen::VectorXd x = ldlt.solve(lin.accum.b);
        benchmark::DoNotOptimize(x.data());
    }
}
BENCHMARK(BM_StepSolveNaturalOrder)
    ->Name("step_60s/eigen_natural_order/factorize_and_solve")
    ->Unit(benchmark::kMillisecond);

// A damping trial of the band solver (its storage reused, as over the trials
// of one step); "relative_difference" to the former solve's increment.
void BM_StepBandSolve(benchmark::State &state) {
    BandLinearizer &lin = bandLinearizedSixtySeconds();
    const Eigen::VectorXd damping = stepDamping(lin.accum.hessianDiagonal());
    // The system and a first solve come before the loop, so storage they set up is not counted and
    // the loop sees the repeated-trial case.
    calibcore::DampedKnotBandSystem system(lin.accum);
    Eigen::VectorXd x = system.solve(&damping);
    long allocations = 0;
    for (auto _ : state) {
        allocation_counting::start();
        x = system.solve(&damping);
        allocations = allocation_counting::stop();
        benchmark::DoNotOptimize(x.data());
    }
    // The reference increment is computed after the timed loop, from the hash accumulator with
    // damping taken from its own diagonal. Comparing element by element needs both solvers to
    // return the states in the same order.
    Linearizer &hash = linearizedSixtySeconds();
    const Eigen::VectorXd hash_damping = stepDamping(hash.accum.hessianDiagonal());
    const Eigen::VectorXd expected = calibcore::solveLinearSystem(hash.accum, &hash_damping);
    state.counters["relative_difference"] = (x - expected).norm() / expected.norm();
    state.counters["allocations"] = double(allocations);
}
BENCHMARK(BM_StepBandSolve)->Name("step_60s/band/factorize_and_solve")->Unit(benchmark::kMillisecond);

void BM_StepErrorPass(benchmark::State &state) {
    Optimizer &opt = problemOfSeconds(60);
    for (auto _ : state) {
        ErrorOnly eval(opt.opt_size, &opt.spline, opt.common_data);
        evaluateAllTerms(eval, opt);
        benchmark::DoNotOptimize(eval.error);
    }
}
BENCHMARK(BM_StepErrorPass)->Name("step_60s/error_pass")->Unit(benchmark::kMillisecond);

void BM_WholeStep(benchmark::State &state) {
    // This is the shared 60 s problem, not a copy, so a step that moved the state would change
    // what benchmarks run later measure.
    Optimizer &opt = problemOfSeconds(60);
    for (auto _ : state) {
        double error = 0, reprojection = 0;
        int points = 0;
        // The state is at the truth: a zero step, accepted, changes nothing.
        opt.optimizeStep(false, false, true, true, false, false, HUBER_THRESHOLD_PX, 1e-8, error, points, reprojection,
                         false);
        benchmark::DoNotOptimize(error);
    }
}
BENCHMARK(BM_WholeStep)->Name("step_60s/optimizeStep")->Unit(benchmark::kMillisecond);

// The same rule on samples sorted by time: the first index >= 1 whose
// distance is smallest, found by bisection.
std::size_t nearestByBisection(const calibcore::GyroDataList &gyro, std::int64_t t) {
    // Index 0 is left out of the search, as the rule asks. The list needs at least two samples,
    // sorted by time.
    const auto first = gyro.begin() + 1;
    auto it = std::lower_bound(first, gyro.end(), t, [](const calibcore::GyroData &sample, std::int64_t time) {
        return sample.timestamp_ns < time;
    });
    if (it == gyro.end()) return gyro.size() - 1;
    // No earlier candidate remains. With samples 5 ms apart, t = 1 ms returns 1 although sample 0
    // is closer.
    if (it == first) return 1;
    // Two neighbours are left to compare: the first sample at or after t, and the last one earlier
    // than t. For t = 12.5 ms with 5 ms spacing these are indices 3 and 2, both 2.5 ms away, and 2
    // is returned.
    const auto before = it - 1;
    // Ties go to the earlier sample, as in the scan.
    return (t - before->timestamp_ns) <= (it->timestamp_ns - t) ? std::size_t(before - gyro.begin())
                                                                : std::size_t(it - gyro.begin());
}

calibcore::GyroDataList gyroSamples(std::size_t count) {
    calibcore::GyroDataList gyro;
    // Samples 5 ms apart (200 Hz), sorted by construction as the bisection requires; 12000 of them
    // end at 59.995 s.
    for (std::size_t i = 0; i < count; ++i)
        gyro.push_back(calibcore::GyroData{std::int64_t(i) * 5000000, Eigen::Vector3d::Zero()});
    return gyro;
}

std::vector<std::int64_t> queryTimes(std::size_t count, std::int64_t end) {
    // A fixed seed gives the scan and the bisection the same queries in each run. The range
    // reaches 10 ms past either end, so times outside the samples are tried too.
    std::mt19937 random(3);
    std::uniform_int_distribution<std::int64_t> time(-10000000, end + 10000000);
    std::vector<std::int64_t> times(count);
    for (auto &t : times) t = time(random);
    // Exact ties between two samples too.
    times[0] = 2500000;
    // 12.5 ms lies between indices 2 and 3; the 2.5 ms above lies between 0 and 1, where the rule
    // leaves just 1. Both writes need count to be at least 2.
    times[1] = 12500000;
    return times;
}

template <bool Scan>
void BM_NearestGyro(benchmark::State &state) {
    const calibcore::GyroDataList gyro = gyroSamples(std::size_t(state.range(0)));
    const std::vector<std::int64_t> times = queryTimes(200, gyro.back().timestamp_ns);
    // The agreement check runs before the timed loop, so it costs no measured time.
    long mismatches = 0;
    for (const std::int64_t t : times)
        mismatches += calibcore::nearestGyroSampleIndex(gyro, t) != nearestByBisection(gyro, t);
    for (auto _ : state) {
        std::size_t sum = 0;
        for (const std::int64_t t : times)
            sum += Scan ? calibcore::nearestGyroSampleIndex(gyro, t) : nearestByBisection(gyro, t);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["per_query"] = benchmark::Counter(
        double(times.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["mismatches"] = double(mismatches);
}
BENCHMARK_TEMPLATE(BM_NearestGyro, true)->Name("nearest_gyro/scan")->Arg(12000)->Unit(benchmark::kMillisecond);
// The unit differs from the scan's, so compare the per_query counters and not the printed times.
BENCHMARK_TEMPLATE(BM_NearestGyro, false)->Name("nearest_gyro/bisection")->Arg(12000)->Unit(benchmark::kMicrosecond);

// Knot blocks for Ceres: position and quaternion (x, y, z, w); increments
// are ours (position added, rotation left-multiplied). The Jacobians handed
// over are already by the increment, so the plus Jacobian is [I; 0].
// A pose block for Ceres: translation, then the quaternion (x, y, z, w).
calibcore::SE3d readPoseBlock(const double *x) {
    // Eigen's constructor takes w first while the block stores it last, hence x[6] in front.
    return calibcore::SE3d::fromTranslationQuaternion(Eigen::Vector3d(x[0], x[1], x[2]),
                                                      Eigen::Quaterniond(x[6], x[3], x[4], x[5]));
}
void writePoseBlock(const calibcore::SE3d &T, double *x) {
    for (int i = 0; i < 3; ++i) x[i] = T.translation()[i];
    x[3] = T.rotation().x();
    x[4] = T.rotation().y();
    x[5] = T.rotation().z();
    x[6] = T.rotation().w();
}

class KnotManifold : public ceres::Manifold {
public:
    int AmbientSize() const override { return 7; }
    int TangentSize() const override { return 6; }
    bool Plus(const double *x, const double *delta, double *x_plus_delta) const override {
        for (int i = 0; i < 3; ++i) x_plus_delta[i] = x[i] + delta[i];
        const Eigen::Quaterniond q(x[6], x[3], x[4], x[5]);
        // Both parts move the way movedInertialProblem() disturbs the knots. Normalising keeps
        // rounding from drifting the quaternion off unit length over many steps.
        const Eigen::Quaterniond moved =
            (util::lie::so3Exp(Eigen::Vector3d(delta[3], delta[4], delta[5])) * q).normalized();
        x_plus_delta[3] = moved.x();
        x_plus_delta[4] = moved.y();
        x_plus_delta[5] = moved.z();
        x_plus_delta[6] = moved.w();
        return true;
    }
    bool PlusJacobian(const double *, double *jacobian) const override {
        // Ceres multiplies a cost's 7-column Jacobian by this matrix, which keeps the first six
        // columns and drops the seventh. It is not the true derivative of Plus, so it fits just
        // cost functions that write their Jacobians through knotJacobianToCeres().
        Eigen::Map<Eigen::Matrix<double, 7, 6, Eigen::RowMajor>> J(jacobian);
        J.setZero();
        J.topRows<6>().setIdentity();
        return true;
    }
    bool Minus(const double *y, const double *x, double *y_minus_x) const override {
        for (int i = 0; i < 3; ++i) y_minus_x[i] = y[i] - x[i];
        // Undoes Plus: y = Exp(d) * x gives y * conj(x) = Exp(d), whose log is d. The conjugate
        // stands for the inverse, so x must be a unit quaternion.
        const Eigen::Vector3d turn = util::lie::so3Log(Eigen::Quaterniond(y[6], y[3], y[4], y[5]) *
                                                       Eigen::Quaterniond(x[6], x[3], x[4], x[5]).conjugate());
        for (int i = 0; i < 3; ++i) y_minus_x[3 + i] = turn[i];
        return true;
    }
    bool MinusJacobian(const double *, double *jacobian) const override {
        // Partner of PlusJacobian: this matrix times that one is the 6x6 identity.
        Eigen::Map<Eigen::Matrix<double, 6, 7, Eigen::RowMajor>> J(jacobian);
        J.setZero();
        J.leftCols<6>().setIdentity();
        return true;
    }
};

// The five-knot spline of one sample's window, rebuilt from the blocks.
spline_problem::Spline windowSpline(double const *const *parameters, std::int64_t window_start_ns) {
    spline_problem::Spline spline(spline_problem::SPACING_NS, window_start_ns);
    // The five knots are created as identities and then overwritten from the blocks.
    // window_start_ns has to be the time of the first of them, or the sample is evaluated in the
    // wrong place.
    spline.setKnots(calibcore::SE3d(), 5);
    for (int k = 0; k < 5; ++k) spline.setKnot(readPoseBlock(parameters[k]), std::size_t(k));
    return spline;
}

// Ceres stores Jacobians row by row, while J is column-major, so the assignment through the map
// also reorders. The six increment columns go first and the seventh stays zero, as the manifolds'
// [I; 0] expects.
void knotJacobianToCeres(const Eigen::MatrixXd &J, double *out) {
    Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, 7, Eigen::RowMajor>> mapped(out, J.rows(), 7);
    mapped.setZero();
    mapped.leftCols<6>() = J;
}

// Three residuals over five knot blocks, the 9 accelerometer bias parameters and gravity. The
// sizes fix the meaning of parameters[0..6], so addImuCosts() has to pass the pointers in this
// order.
class CeresAccelCost : public ceres::SizedCostFunction<3, 7, 7, 7, 7, 7, 9, 3> {
public:
    // The root of the weight is stored because Ceres squares the residual: with w = 4 and r = 0.5,
    // (2 * 0.5)^2 = 1 equals w * r^2.
    CeresAccelCost(std::int64_t t, std::int64_t window_start, const Eigen::Vector3d &data, const Eigen::Vector3d &w)
        : t(t), window_start(window_start), data(data), sqrt_w(w.cwiseSqrt()) {}
    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        const spline_problem::Spline spline = windowSpline(parameters, window_start);
        calibcore::CalibAccelBias<double> bias;
        bias = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(parameters[5]);
        const Eigen::Vector3d g = Eigen::Map<const Eigen::Vector3d>(parameters[6]);
        spline_problem::Spline::AccelPosSO3JacobianStruct Jk;
        Eigen::Matrix<double, 3, 9> Jb;
        Eigen::Matrix3d Jg;
        const Eigen::Vector3d r = spline.accelResidual(t, data, bias, g, &Jk, &Jb, &Jg);
        {
            Eigen::Map<Eigen::Vector3d> mapped(residuals);
            mapped = sqrt_w.asDiagonal() * r;
        }
        // Ceres passes a null array when it wants residuals alone, and a null entry for a block
        // whose derivative it does not need.
        if (jacobians) {
            for (int k = 0; k < 5; ++k) {
                if (jacobians[k]) knotJacobianToCeres(sqrt_w.asDiagonal() * Jk.knot_derivs[k], jacobians[k]);
            }
            if (jacobians[5]) {
                // With the last six columns zero the solver has no gradient for those parameters,
                // so they keep their starting values.
                Eigen::Matrix<double, 3, 9> J = sqrt_w.asDiagonal() * Jb;
                J.rightCols<6>().setZero(); // scale off, as in our run
                {
                    Eigen::Map<Eigen::Matrix<double, 3, 9, Eigen::RowMajor>> mapped(jacobians[5]);
                    mapped = J;
                }
            }
            if (jacobians[6]) {
                Eigen::Map<Eigen::Matrix<double, 3, 3, Eigen::RowMajor>> mapped(jacobians[6]);
                mapped = sqrt_w.asDiagonal() * Jg;
            }
        }
        return true;
    }
    std::int64_t t, window_start;
    Eigen::Vector3d data, sqrt_w;
};

// The gyroscope counterpart of CeresAccelCost, with the 12 gyroscope bias parameters and no
// gravity block, as the angular rate does not depend on it.
class CeresGyroCost : public ceres::SizedCostFunction<3, 7, 7, 7, 7, 7, 12> {
public:
    CeresGyroCost(std::int64_t t, std::int64_t window_start, const Eigen::Vector3d &data, const Eigen::Vector3d &w)
        : t(t), window_start(window_start), data(data), sqrt_w(w.cwiseSqrt()) {}
    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        const spline_problem::Spline spline = windowSpline(parameters, window_start);
        calibcore::CalibGyroBias<double> bias;
        bias = Eigen::Map<const Eigen::Matrix<double, 12, 1>>(parameters[5]);
        calibcore::So3Spline<5, double>::JacobianStruct Jk;
        Eigen::Matrix<double, 3, 12> Jb;
        const Eigen::Vector3d r = spline.gyroResidual(t, data, bias, &Jk, &Jb);
        {
            Eigen::Map<Eigen::Vector3d> mapped(residuals);
            mapped = sqrt_w.asDiagonal() * r;
        }
        if (jacobians) {
            for (int k = 0; k < 5; ++k) {
                if (!jacobians[k]) continue;
                // The angular rate does not depend on the knot positions, so the first three
                // columns stay zero and the rotation derivatives take the last three.
                Eigen::Matrix<double, 3, 6> J = Eigen::Matrix<double, 3, 6>::Zero();
                J.rightCols<3>() = sqrt_w.asDiagonal() * Jk.knot_derivs[k];
                knotJacobianToCeres(J, jacobians[k]);
            }
            if (jacobians[5]) {
                Eigen::Matrix<double, 3, 12> J = sqrt_w.asDiagonal() * Jb;
                J.rightCols<9>().setZero();
                {
                    Eigen::Map<Eigen::Matrix<double, 3, 12, Eigen::RowMajor>> mapped(jacobians[5]);
                    mapped = J;
                }
            }
        }
        return true;
    }
    std::int64_t t, window_start;
    Eigen::Vector3d data, sqrt_w;
};

// Position residuals fill the first three rows and rotation residuals the last three, under one
// common weight.
class CeresPoseCost : public ceres::SizedCostFunction<6, 7, 7, 7, 7, 7> {
public:
    CeresPoseCost(std::int64_t t, std::int64_t window_start, const calibcore::SE3d &measured, double w)
        : t(t), window_start(window_start), measured(measured), sqrt_w(std::sqrt(w)) {}
    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        const spline_problem::Spline spline = windowSpline(parameters, window_start);
        calibcore::RdSpline<3, 5, double>::JacobianStruct Jp;
        calibcore::So3Spline<5, double>::JacobianStruct JR;
        Eigen::Map<Eigen::Matrix<double, 6, 1>> r(residuals);
        r.head<3>() = sqrt_w * (spline.getPosSpline().evaluate<0>(t, &Jp) - measured.translation());
        r.tail<3>() = sqrt_w * spline.rotationResidual(t, measured.rotation(), &JR);
        if (jacobians) {
            for (int k = 0; k < 5; ++k) {
                if (!jacobians[k]) continue;
                Eigen::Matrix<double, 6, 6> J = Eigen::Matrix<double, 6, 6>::Zero();
                // A position spline value is a weighted sum of its knots with the same weight on
                // the three axes, so each knot's derivative is a scalar times the identity.
                // Position and rotation do not mix, which leaves the off-diagonal blocks zero.
                J.topLeftCorner<3, 3>() = sqrt_w * Jp.knot_derivs[k] * Eigen::Matrix3d::Identity();
                J.bottomRightCorner<3, 3>() = sqrt_w * JR.knot_derivs[k];
                knotJacobianToCeres(J, jacobians[k]);
            }
        }
        return true;
    }
    std::int64_t t, window_start;
    calibcore::SE3d measured;
    double sqrt_w;
};

// A 10 s problem with pose samples at the frame times, its knots moved and
// its biases zero.
// The spline's knot blocks for Ceres, in the pose block layout.
std::vector<std::array<double, 7>> knotBlocks(const Optimizer &opt) {
    std::vector<std::array<double, 7>> knots(opt.spline.numKnots());
    // Copies, so Ceres moves these blocks and leaves the optimiser's spline as it was.
    for (std::size_t k = 0; k < knots.size(); ++k) writePoseBlock(opt.spline.getKnot(k), knots[k].data());
    return knots;
}

// The first knot of the window holding a time, and that knot's time.
struct KnotWindows {
    std::int64_t start_ns;
    // A time 2.5 spacings after start_ns gives 2, and knots 2 to 6 hold it. The time must not lie
    // before start_ns, since the division rounds toward zero and the cast is unsigned.
    std::size_t of(std::int64_t t) const { return std::size_t((t - start_ns) / spline_problem::SPACING_NS); }
    std::int64_t startOf(std::size_t s) const { return start_ns + std::int64_t(s) * spline_problem::SPACING_NS; }
};

// The inertial parameters both Ceres problems estimate, with the IMU terms over them.
struct CeresInertialBlocks {
    // The Ceres problem keeps raw pointers into these members, so the object must outlive the
    // problem, and knots must not be resized once costs are added.
    std::vector<std::array<double, 7>> knots;
    Eigen::Matrix<double, 9, 1> accel_bias;
    Eigen::Matrix<double, 12, 1> gyro_bias;
    Eigen::Vector3d gravity;
    KnotWindows windows;

    explicit CeresInertialBlocks(const Optimizer &opt)
        : knots(knotBlocks(opt)), accel_bias(opt.calib->accel_calibration_bias),
          gyro_bias(opt.calib->gyro_calibration_bias), gravity(opt.gravity), windows{opt.spline.minTimeNs()} {}

    void addImuCosts(ceres::Problem &problem, const Optimizer &opt) {
        for (const auto &sample : opt.accel_samples) {
            const std::size_t s = windows.of(sample.timestamp_ns);
            // The problem takes ownership of the cost function. The null loss means a plain
            // squared residual. Knots s to s + 4 have to exist, so no sample may lie past the last
            // full window.
            problem.AddResidualBlock(
                new CeresAccelCost(sample.timestamp_ns, windows.startOf(s), sample.data, opt.common_data.accel_weights),
                nullptr, knots[s].data(), knots[s + 1].data(), knots[s + 2].data(), knots[s + 3].data(),
                knots[s + 4].data(), accel_bias.data(), gravity.data());
        }
        for (const auto &sample : opt.gyro_samples) {
            const std::size_t s = windows.of(sample.timestamp_ns);
            problem.AddResidualBlock(
                new CeresGyroCost(sample.timestamp_ns, windows.startOf(s), sample.data, opt.common_data.gyro_weights),
                nullptr, knots[s].data(), knots[s + 1].data(), knots[s + 2].data(), knots[s + 3].data(),
                knots[s + 4].data(), gyro_bias.data());
        }
    }
};

// Both comparisons solve with these settings; the clock covers the solve only.
void solveWithCeres(benchmark::State &state, ceres::Problem &problem, double &seconds, double &final_cost,
                    int &iterations) {
    ceres::Solver::Options solver;
    solver.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
    // The same limit as the 50 steps in our loops; the function tolerance below likewise matches
    // the relative cost test of BM_OursInertialProblem.
    solver.max_num_iterations = 50;
    solver.function_tolerance = 1e-10;
    solver.num_threads = 1;
    ceres::Solver::Summary summary;
    // The caller has to have paused the timing: building the problem is not measured, and
    // ResumeTiming() needs a paused timer.
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    ceres::Solve(solver, &problem, &summary);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    final_cost = 2 * summary.final_cost;
    iterations = int(summary.iterations.size());
}

std::unique_ptr<Optimizer> movedInertialProblem() {
    spline_problem::ProblemShape shape;
    shape.duration_s = 10;
    const auto problem = spline_problem::makeSplineProblem(shape);
    calibcore::Calibration<double> start = problem.calibration;
    start.accel_calibration_bias.setZero();
    start.gyro_calibration_bias.setZero();
    auto opt = spline_problem::makeOptimizer(problem, start, true, problem.gravity + Eigen::Vector3d(0.1, -0.1, 0.05));
    // The fixed seed lets our optimiser and Ceres start from identical knots, so their final costs
    // can be compared.
    std::mt19937 random(5);
    std::normal_distribution<double> noise(0, 1);
    for (std::size_t k = 0; k < opt->spline.numKnots(); ++k) {
        Eigen::Matrix<double, 6, 1> inc;
        for (int i = 0; i < 6; ++i) inc[i] = (i < 3 ? 0.003 : 0.003) * noise(random);
        // Changed in place: the position is added to and the rotation multiplied from the left,
        // each component with a standard deviation of 0.003.
        opt->spline.getPosSpline().getKnots()[k] += inc.head<3>();
        auto &q = opt->spline.getSo3Spline().getKnots()[k];
        q = (util::lie::so3Exp(inc.tail<3>()) * q).normalized();
    }
    return opt;
}

void BM_OursInertialProblem(benchmark::State &state) {
    double final_cost = 0, seconds = 0;
    int iterations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto opt = movedInertialProblem();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        // The -1 marks that there is no earlier cost yet, so the comparison below cannot stop the
        // first step.
        double error = 0, previous = -1, reprojection = 0;
        int points = 0;
        iterations = 0;
        // No corners: converged when the cost stops falling.
        while (iterations < 50) {
            const bool done = opt->optimizeStep(false, true, false, false, false, false, HUBER_THRESHOLD_PX, 1e-8,
                                                error, points, reprojection, false);
            ++iterations;
            // Stops on the optimiser's own verdict or when the cost falls by no more than 1e-10 of
            // itself; from 100 that is 1e-8. A rising cost also ends the loop, since the
            // difference is then negative.
            if (done || (previous >= 0 && previous - error <= 1e-10 * previous)) break;
            previous = error;
        }
        // Read before the final evaluation, so the counter covers the steps alone while the
        // benchmark's own time includes both.
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A separate evaluation at the final state with pose, accelerometer and gyroscope terms,
        // the ones the Ceres problem holds. evaluateAllTerms() would not do, as it has no pose
        // terms.
        ErrorOnly eval(opt->opt_size, &opt->spline, opt->common_data);
        eval.accumulate_poses(opt->pose_samples);
        eval.accumulate_accel(opt->accel_samples);
        eval.accumulate_gyro(opt->gyro_samples);
        final_cost = eval.error;
    }
    state.counters["seconds"] = seconds;
    state.counters["final_cost"] = final_cost;
    state.counters["iterations"] = iterations;
}
BENCHMARK(BM_OursInertialProblem)->Name("vs_ceres/ours")->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CeresInertialProblem(benchmark::State &state) {
    double final_cost = 0, seconds = 0;
    int iterations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto opt = movedInertialProblem();
        CeresInertialBlocks blocks(*opt);
        auto &knots = blocks.knots;
        ceres::Problem::Options options;
        // One manifold on the stack serves all knots, so the problem must not delete it.
        options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        ceres::Problem problem(options);
        KnotManifold manifold;
        for (const auto &sample : opt->pose_samples) {
            const std::size_t s = blocks.windows.of(sample.timestamp_ns);
            problem.AddResidualBlock(
                new CeresPoseCost(sample.timestamp_ns, blocks.windows.startOf(s), sample.data, opt->pose_weight),
                nullptr, knots[s].data(), knots[s + 1].data(), knots[s + 2].data(), knots[s + 3].data(),
                knots[s + 4].data());
        }
        blocks.addImuCosts(problem, *opt);
        // Comes after the costs: a block must be known to the problem before it can get a
        // manifold, so each knot needs at least one residual.
        for (auto &knot : knots) problem.SetManifold(knot.data(), &manifold);
        solveWithCeres(state, problem, seconds, final_cost, iterations);
    }
    state.counters["seconds"] = seconds;
    state.counters["final_cost"] = final_cost;
    state.counters["iterations"] = iterations;
}
BENCHMARK(BM_CeresInertialProblem)->Name("vs_ceres/ceres")->Unit(benchmark::kMillisecond)->Iterations(1);

// T_i_c for Ceres: translation and quaternion (x, y, z, w) with our right
// increment, T·(Exp(δ_rot), δ_trans); Jacobians are by the increment.
class ExtrinsicManifold : public ceres::Manifold {
public:
    int AmbientSize() const override { return 7; }
    int TangentSize() const override { return 6; }
    bool Plus(const double *x, const double *delta, double *x_plus_delta) const override {
        // The translation part of the increment is used as it is, not passed through an SE(3)
        // exponential, and multiplying on the right applies the step in the camera frame.
        const calibcore::SE3d step = calibcore::SE3d::fromTranslationQuaternion(
            Eigen::Vector3d(delta[0], delta[1], delta[2]),
            util::lie::so3Exp(Eigen::Vector3d(delta[3], delta[4], delta[5])));
        writePoseBlock((readPoseBlock(x) * step).normalized(), x_plus_delta);
        return true;
    }
    bool PlusJacobian(const double *, double *jacobian) const override {
        Eigen::Map<Eigen::Matrix<double, 7, 6, Eigen::RowMajor>> J(jacobian);
        J.setZero();
        J.topRows<6>().setIdentity();
        return true;
    }
    bool Minus(const double *y, const double *x, double *y_minus_x) const override {
        // Undoes Plus: y = x * step gives inverse(x) * y = step, from which the translation and
        // the rotation's log are read.
        const calibcore::SE3d d = readPoseBlock(x).inverse() * readPoseBlock(y);
        const Eigen::Vector3d turn = util::lie::so3Log(d.rotation());
        for (int i = 0; i < 3; ++i) {
            y_minus_x[i] = d.translation()[i];
            y_minus_x[3 + i] = turn[i];
        }
        return true;
    }
    bool MinusJacobian(const double *, double *jacobian) const override {
        Eigen::Map<Eigen::Matrix<double, 6, 7, Eigen::RowMajor>> J(jacobian);
        J.setZero();
        J.leftCols<6>().setIdentity();
        return true;
    }
};

// The knots a corner residual holds: its time moves with the camera time
// offset, and six knots hold both windows it may fall into.
constexpr int CORNER_KNOTS = 6;

// One corner of one frame: the knots, T_i_c, the intrinsics and the camera
// time offset (seconds), with our projection and the Jacobians our
// linearisation chains (left increment of the target-to-camera transform).
template <class CamT>
class CeresCornerCost : public ceres::SizedCostFunction<2, 7, 7, 7, 7, 7, 7, 7, CamT::N, 1> {
public:
    CeresCornerCost(const CamT &model, std::int64_t stamp, std::int64_t window_start, const Eigen::Vector2d &corner,
                    const Eigen::Vector4d &point)
        : model(model), stamp(stamp), window_start(window_start), corner(corner), point(point) {}
    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        spline_problem::Spline spline(spline_problem::SPACING_NS, window_start);
        // Six knots span two adjacent windows, so the time may cross one knot while the offset
        // changes.
        spline.setKnots(calibcore::SE3d(), CORNER_KNOTS);
        for (int k = 0; k < CORNER_KNOTS; ++k) spline.setKnot(readPoseBlock(parameters[k]), std::size_t(k));
        // The offset is in seconds and the stamps in nanoseconds: 0.005 moves the stamp by
        // 5000000.
        const std::int64_t t = stamp + static_cast<std::int64_t>(parameters[8][0] * 1e9);
        // Outside the two windows there is no pose to evaluate. Returning false tells Ceres the
        // evaluation failed, and a trial step is then rejected.
        if (t < spline.minTimeNs() || t >= spline.maxTimeNs()) return false;
        typename spline_problem::Spline::PoseJacobianStruct JT;
        const calibcore::SE3d T_w_i = spline.pose(t, &JT);
        const calibcore::SE3d T_i_c = readPoseBlock(parameters[6]);
        // T_w_i * T_i_c maps camera coordinates to the target's frame; its inverse brings the
        // target point into the camera.
        const Eigen::Vector4d p = (T_w_i * T_i_c).inverse().matrix() * point;
        CamT cam = model;
        // applyInc() takes an increment, so the block's values are handed over as their difference
        // from the stored model. The copy keeps model as the fixed reference for later
        // evaluations.
        cam.applyInc(Eigen::Map<const typename CamT::VecN>(parameters[7]) - model.getParam());
        Eigen::Vector2d projection;
        Eigen::Matrix<double, 2, 4> d_r_d_p;
        Eigen::Matrix<double, 2, CamT::N> d_r_d_param;
        Eigen::Map<Eigen::Vector2d> r(residuals);
        // Skipped by our terms: no cost, no gradient.
        const bool valid = cam.project(p, projection, &d_r_d_p, &d_r_d_param) && projection.allFinite();
        r = valid ? Eigen::Vector2d(projection - corner) : Eigen::Vector2d::Zero();
        if (!jacobians) return true;
        Eigen::Matrix<double, 2, 6> d_r_d_xi;
        d_r_d_xi.leftCols<3>() = d_r_d_p.leftCols<3>();
        // A small rotation w moves p by w x p = -hat(p) * w, which gives the rotation columns; a
        // small translation moves p directly, which gives the others.
        d_r_d_xi.rightCols<3>() = -d_r_d_p.leftCols<3>() * util::lie::hat(p.head<3>());
        if (!valid) {
            d_r_d_xi.setZero();
            d_r_d_param.setZero();
        }
        // An increment of the body pose on its right side reaches the inverse camera transform
        // with the opposite sign, and the adjoint of the inverted T_i_c carries it from the IMU
        // frame to the camera frame.
        const Eigen::Matrix<double, 2, 6> d_r_d_pose = d_r_d_xi * -util::lie::se3Adjoint(T_i_c.inverse());
        for (int k = 0; k < CORNER_KNOTS; ++k) {
            if (!jacobians[k]) continue;
            // The pose depends on five of the six knots. With start_idx 1, k = 0 gives -1 and
            // stays zero, while k = 5 gives 4 and takes the last derivative.
            const int in_window = k - int(JT.start_idx);
            Eigen::Matrix<double, 2, 6> J = Eigen::Matrix<double, 2, 6>::Zero();
            if (in_window >= 0 && in_window < 5) J = d_r_d_pose * JT.knot_derivs[std::size_t(in_window)];
            knotJacobianToCeres(J, jacobians[k]);
        }
        // ExtrinsicManifold moves T_i_c on the right; inverted, that is a left increment of the
        // target-to-camera transform with the sign turned, so the minus is all that is needed.
        if (jacobians[6]) knotJacobianToCeres(-d_r_d_xi, jacobians[6]);
        if (jacobians[7]) {
            Eigen::Map<Eigen::Matrix<double, 2, CamT::N, Eigen::RowMajor>> mapped(jacobians[7]);
            mapped = d_r_d_param;
        }
        if (jacobians[8]) {
            Eigen::Map<Eigen::Vector2d> mapped(jacobians[8]);
            // The offset shifts the evaluation time one for one, so its derivative is the pose
            // derivative times the body's velocity at t.
            mapped = d_r_d_pose * spline.bodyTwist(t);
        }
        return true;
    }
    CamT model;
    std::int64_t stamp, window_start;
    Eigen::Vector2d corner;
    Eigen::Vector4d point;
};

// A 10 s problem started as the inertial one, with moved T_i_c and the camera
// time offset at 0 (truth 5 ms); intrinsics and the offset are estimated.
std::unique_ptr<Optimizer> movedFullProblem() {
    auto opt = movedInertialProblem();
    auto &calib = *opt->calib;
    calib.T_i_c[0] =
        spline_problem::transformFrom(Eigen::Vector3d(0.01, -0.008, 0.006), Eigen::Vector3d(0.02, -0.015, 0.01)) *
        calib.T_i_c[0];
    calib.T_i_c[1] =
        spline_problem::transformFrom(Eigen::Vector3d(-0.005, 0.01, 0.004), Eigen::Vector3d(-0.01, 0.02, 0.015)) *
        calib.T_i_c[1];
    calib.camera_time_offset_ns = 0;
    return opt;
}

double fullProblemCost(Optimizer &opt) {
    // Needs at least one step before it: movedFullProblem() does not set the Huber threshold in
    // common_data, the steps do.
    ErrorOnly eval(opt.opt_size, &opt.spline, opt.common_data);
    evaluateAllTerms(eval, opt);
    return eval.error;
}

void BM_OursFullProblem(benchmark::State &state) {
    double final_cost = 0, seconds = 0;
    int iterations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto opt = movedFullProblem();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        double error = 0, reprojection = 0;
        int points = 0;
        iterations = 0;
        bool done = false;
        while (!done && iterations < 50) {
            done = opt->optimizeStep(true, false, true, true, false, false, HUBER_THRESHOLD_PX, 1e-8, error, points,
                                     reprojection, false);
            ++iterations;
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        final_cost = fullProblemCost(*opt);
        // Nanoseconds to milliseconds against the true 5 ms: an estimate of 5002000 ns reads as
        // 0.002.
        state.counters["offset_error_ms"] = double(opt->calib->camera_time_offset_ns - 5000000) * 1e-6;
    }
    state.counters["seconds"] = seconds;
    state.counters["final_cost"] = final_cost;
    state.counters["iterations"] = iterations;
}
BENCHMARK(BM_OursFullProblem)->Name("vs_ceres_full/ours")->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CeresFullProblem(benchmark::State &state) {
    double final_cost = 0, seconds = 0;
    int iterations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto opt = movedFullProblem();
        CeresInertialBlocks blocks(*opt);
        auto &knots = blocks.knots;
        const std::size_t K = knots.size();
        std::vector<std::array<double, 7>> extrinsics(opt->calib->T_i_c.size());
        for (std::size_t c = 0; c < extrinsics.size(); ++c) writePoseBlock(opt->calib->T_i_c[c], extrinsics[c].data());
        std::vector<Eigen::VectorXd> intrinsics;
        // Copied into vectors whose length depends on the camera model. The list is complete
        // before pointers into it go to the problem.
        for (const auto &entry : opt->calib->intrinsics) intrinsics.push_back(calibcore::cameraParams(entry.camera));
        double offset_s = double(opt->calib->camera_time_offset_ns) * 1e-9;

        ceres::Problem::Options options;
        options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        // The Huber loss is a stack object shared by the corner terms, so the problem must not
        // delete it.
        options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        ceres::Problem problem(options);
        KnotManifold knot_manifold;
        ExtrinsicManifold extrinsic_manifold;
        ceres::HuberLoss huber(HUBER_THRESHOLD_PX);
        blocks.addImuCosts(problem, *opt);
        for (const auto &frame : opt->corner_frames) {
            // The window of the middle of the offsets tried, and the one before.
            const std::int64_t t_mid = frame.timestamp_ns + spline_problem::SPACING_NS / 4;
            // Adding a quarter spacing and stepping back one window leaves room on both sides. In
            // units of the spacing, a stamp at 7.1 gives s = 6 and the range 6 to 8; a stamp at
            // 7.9 gives s = 7 and the range 7 to 9.
            const std::size_t s = blocks.windows.of(t_mid) - 1;
            // Frames near the end whose six knots would run past the last one are left out: with K
            // = 100, s = 94 is the last one used.
            if (s + CORNER_KNOTS > K) continue;
            const auto c = std::size_t(frame.cam_id);
            for (std::size_t k = 0; k < frame.corners.size(); ++k) {
                const Eigen::Vector4d &point = opt->calib_corner_pos_3d.at(std::size_t(frame.corner_ids[k]));
                calibcore::visitCamera(
                    [&](const auto &cam) {
                        using CamT = std::decay_t<decltype(cam)>;
                        // The concrete type fixes the size of the intrinsics block. The pointers
                        // have to follow the order CeresCornerCost reads: six knots, extrinsics,
                        // intrinsics, offset.
                        problem.AddResidualBlock(new CeresCornerCost<CamT>(cam, frame.timestamp_ns,
                                                                           blocks.windows.startOf(s), frame.corners[k],
                                                                           point),
                                                 &huber, knots[s].data(), knots[s + 1].data(), knots[s + 2].data(),
                                                 knots[s + 3].data(), knots[s + 4].data(), knots[s + 5].data(),
                                                 extrinsics[c].data(), intrinsics[c].data(), &offset_s);
                    },
                    opt->calib->intrinsics[c].camera);
            }
        }
        for (auto &knot : knots) problem.SetManifold(knot.data(), &knot_manifold);
        // The extrinsics need their own manifold because their increment acts on the right, not on
        // the left as for the knots. The intrinsics and the offset have none and are changed by
        // plain addition.
        for (auto &extrinsic : extrinsics) problem.SetManifold(extrinsic.data(), &extrinsic_manifold);
        solveWithCeres(state, problem, seconds, final_cost, iterations);
        state.counters["offset_error_ms"] = (offset_s - 0.005) * 1e3;
    }
    state.counters["seconds"] = seconds;
    state.counters["final_cost"] = final_cost;
    state.counters["iterations"] = iterations;
}
BENCHMARK(BM_CeresFullProblem)->Name("vs_ceres_full/ceres")->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

} // namespace bench_calibration_spline
