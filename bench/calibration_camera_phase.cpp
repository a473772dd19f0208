// The camera phase of the calibration tool on synthetic rigs (a
// pinhole-radtan8 and a kb4 camera, a 6x6 corner target of 0.3 m, corners projected
// exactly plus 0.3 px Gaussian noise, start perturbed from the truth):
//   against_ceres: the own Levenberg-Marquardt optimiser until it reports
//     convergence, against Ceres on the same observations and starting
//     values: one cost function per corner over the same projection and
//     Jacobians, Huber loss at the same threshold (4 px), translations plus
//     EigenQuaternionManifold orientations for poses and extrinsics, one
//     thread, sparse normal Cholesky (Eigen). Both final states are evaluated
//     by the own error pass. Counters: milliseconds to convergence, steps,
//     own time over Ceres' (goal <= 2), final cost over Ceres' minus 1 (goal
//     within 1e-6), heap allocations per own step.
//   linearize_point/<model>: nanoseconds per corner observation linearised
//     into a per-frame accumulator, against the model's projection with
//     Jacobians alone on the same points (the floor), with the ratio and the
//     allocations per observation (goal 0).
//   step_split: one optimisation step of a 1,000-frame two-camera problem
//     split into linearise, assemble, factorise-and-solve and error pass
//     (milliseconds each), with their allocations.

#include "calibcore/camera/camera_fixtures.h"
#include "calibcore/optimization/poses_optimize.h"
#include "support/allocation_counting.h"
#include "support/calibration_camera_problem.h"

#include <benchmark/benchmark.h>
#include <ceres/ceres.h>

#include <chrono>
#include <memory>

namespace bench_calibration_camera_phase {

namespace {

using calibcore::CameraVariant;
using calibcore::CornerFrameData;
using calibcore::SE3d;
using camera_problem::transformFrom;

// Used by the own steps, the Ceres loss and the final scoring alike. If one of them had another
// threshold, the two costs would no longer describe the same problem.
constexpr double PHASE_HUBER_THRESHOLD = 4.0;
constexpr double PHASE_CONVERGENCE_THRESHOLD = 1e-8;
// Caps both the own loop and Ceres' iterations.
constexpr int PHASE_MAX_STEPS = 200;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <class CamT>
CamT fixtureCamera() {
    return calibcore_test::CameraFixture<CamT>::make(calibcore_test::CameraFixture<CamT>::params());
}

// Six corners in a row have five gaps, so a spacing of 0.06 gives the 0.3 m target. The first
// camera has identity extrinsics, which CornerCost and solveWithCeres rely on when they leave them
// out for camera 0.
camera_problem::CameraProblem rigProblem(int num_frames) {
    camera_problem::ProblemShape shape;
    shape.num_frames = num_frames;
    shape.noise_px = 0.3;
    // A 0.3 m target at 0.35 to 0.55 m: corners reach the image borders,
    // where the distortion terms are told apart.
    shape.spacing = 0.06;
    return camera_problem::makeCameraProblem(
        {fixtureCamera<calibcore::PinholeRadtan8Camera<double>>(),
         fixtureCamera<calibcore::KannalaBrandtCamera4<double>>()},
        {SE3d(), transformFrom(Eigen::Vector3d(0.07, -0.004, 0.006), Eigen::Vector3d(0.03, -0.06, 0.02))}, shape);
}

// The optimiser over the problem, started away from the truth: poses off by
// about a centimetre and a degree, the second camera's extrinsics by
// millimetres, focal lengths and principal points by pixels, distortion by
// a fifth.
std::unique_ptr<calibcore::PosesOptimization> startingOptimizer(const camera_problem::CameraProblem &problem) {
    auto opt = std::make_unique<calibcore::PosesOptimization>();
    // A new Calibration is made from the truth, so the changes below leave the problem untouched.
    // The function has no random part: calling it twice on one problem gives the own optimiser and
    // Ceres the same start.
    opt->calib = std::make_shared<calibcore::Calibration<double>>(problem.truth);
    opt->poses = problem.poses;
    int k = 0;
    for (auto &[t, pose] : opt->poses) {
        // The sign alternates from pose to pose (-1 for the first, +1 for the second), so the
        // start error is not one offset shared by all poses.
        const double s = (k++ % 2 ? 1.0 : -1.0);
        pose = pose * transformFrom(s * Eigen::Vector3d(0.01, -0.005, 0.008), s * Eigen::Vector3d(0.01, 0.02, -0.015));
    }
    // Only the second camera is moved. Camera 0 has to stay at the identity, since the Ceres
    // statement has no block for its extrinsics.
    opt->calib->T_i_c[1] =
        opt->calib->T_i_c[1] * transformFrom(Eigen::Vector3d(0.004, 0.003, -0.005), Eigen::Vector3d(0.01, 0.0, 0.015));
    for (auto &entry : opt->calib->intrinsics) {
        Eigen::VectorXd inc = Eigen::VectorXd::Zero(calibcore::cameraParamCount(entry));
        inc.head<4>() << 8.0, -6.0, 4.0, -3.0;
        // Every parameter after the first four loses a fifth of its value: 0.05 becomes 0.04, and
        // a zero coefficient stays zero.
        inc.tail(inc.size() - 4) = -0.2 * calibcore::cameraParams(entry).tail(inc.size() - 4);
        calibcore::cameraApplyInc(entry.camera, inc);
    }
    opt->corner_frames = problem.frames;
    opt->calib_corner_pos_3d = problem.corners_3d;
    // These two calls come last, once poses, calibration, frames and corner positions are in
    // place. ownCost later reads common_data and BM_StepSplit also reads opt_size.
    opt->computeStateIndices();
    opt->attachCommonData();
    return opt;
}

// The own error pass over a state: robust cost, observations.
std::pair<double, int> ownCost(const calibcore::PosesOptimization &opt) {
    // Both final states are scored here, so their costs compare directly. The threshold is set
    // explicitly because the optimiser that carries the Ceres result never ran an own step that
    // was given it.
    calibcore::ComputeErrorCameraOpt<double> eval(&opt.poses, opt.common_data);
    eval.common_data.huber_threshold = PHASE_HUBER_THRESHOLD;
    for (const CornerFrameData &frame : opt.corner_frames) {
        calibcore::visitCamera([&](const auto &model) { calibcore::computePosesErrorForModel(eval, frame, model); },
                               opt.calib->intrinsics[frame.cam_id].camera);
    }
    return {eval.error, eval.num_points};
}

// ---- Ceres statement of the same problem -----------------------------------

// 4x3 basis of the quaternion's tangent space: column i is q ⊗ (e_i, 0).
Eigen::Matrix<double, 4, 3> quaternionTangentBasis(const double *q_xyzw) {
    // Eigen's constructor takes w first while the blocks store x, y, z, w, hence index 3 in front.
    // For the identity quaternion the basis is the 3x3 identity over a row of zeros.
    const Eigen::Quaterniond q(q_xyzw[3], q_xyzw[0], q_xyzw[1], q_xyzw[2]);
    Eigen::Matrix<double, 4, 3> basis;
    for (int i = 0; i < 3; ++i) {
        Eigen::Quaterniond unit(0, 0, 0, 0);
        unit.vec()(i) = 1;
        const Eigen::Quaterniond column = q * unit;
        basis.col(i) << column.x(), column.y(), column.z(), column.w();
    }
    return basis;
}

// Counterpart of blockOf. Normalising keeps rounding in the four stored numbers from turning the
// rotation into a scaled one.
SE3d transformOf(const double *t, const double *q_xyzw) {
    return SE3d::fromTranslationQuaternion(Eigen::Vector3d(t[0], t[1], t[2]),
                                           Eigen::Quaterniond(q_xyzw[3], q_xyzw[0], q_xyzw[1], q_xyzw[2]).normalized());
}

// One corner of camera `with_extrinsics ? c > 0 : 0`: blocks pose
// translation (3), pose orientation (4), [extrinsic translation (3),
// extrinsic orientation (4),] intrinsics (N). The Jacobians are the model's
// and the chain rule of the own linearisation, taken to the ambient
// coordinates: a translation t with right increment v moves by R·v, and a
// right rotation increment ω moves q by ½·B(q)·ω.
template <class CamT>
class CornerCost : public ceres::CostFunction {
public:
    CornerCost(const Eigen::Vector2d &corner, const Eigen::Vector4d &point, const CamT &start, bool with_extrinsics)
        : corner_(corner), point_(point), model_(start), with_extrinsics_(with_extrinsics) {
        set_num_residuals(2);
        // The sizes must follow the order in which solveWithCeres lists its blocks and Evaluate
        // reads them: {3, 4, N} for camera 0 and {3, 4, 3, 4, N} for the others. The intrinsics
        // are therefore block 2 or block 4.
        auto &sizes = *mutable_parameter_block_sizes();
        sizes = {3, 4};
        if (with_extrinsics) {
            sizes.push_back(3);
            sizes.push_back(4);
        }
        sizes.push_back(CamT::N);
    }

    // Ceres passes a null jacobians array when it needs only residuals, and a null entry for a
    // block whose derivative it does not need, so both are checked before writing. The matrices it
    // expects are row-major.
    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        const SE3d T_w_i = transformOf(parameters[0], parameters[1]);
        const SE3d T_i_c = with_extrinsics_ ? transformOf(parameters[2], parameters[3]) : SE3d();
        const double *intrinsics = parameters[with_extrinsics_ ? 4 : 2];
        // The block holds absolute parameters but applyInc takes an increment, so the difference
        // from the starting model is applied to a local copy. model_ itself stays at the start,
        // which the next evaluation needs.
        CamT cam = model_;
        const typename CamT::VecN params = Eigen::Map<const typename CamT::VecN>(intrinsics);
        cam.applyInc(params - model_.getParam());

        const Eigen::Vector4d p = (T_w_i * T_i_c).inverse().matrix() * point_;
        Eigen::Vector2d pixel = Eigen::Vector2d::Zero();
        Eigen::Matrix<double, 2, 4> d_p;
        Eigen::Matrix<double, 2, CamT::N> d_param;
        const bool valid = cam.project(p, pixel, &d_p, &d_param) && pixel.allFinite();
        Eigen::Map<Eigen::Vector2d> residual(residuals);
        // A corner that does not project gets a zero residual, and zero Jacobians further down, so
        // it drops out of the sum. Returning false instead would tell Ceres that the whole
        // evaluation failed.
        residual = valid ? Eigen::Vector2d(pixel - corner_) : Eigen::Vector2d::Zero();
        if (!jacobians) return true;

        Eigen::Matrix<double, 2, 6> d_xi;
        d_xi.leftCols<3>() = d_p.leftCols<3>();
        // Derivative with respect to a small motion applied on the left of the world-to-camera
        // transform: the point moves by v + ω × p, and ω × p equals -hat(p)·ω. Translation takes
        // the first three columns, rotation the last three.
        d_xi.rightCols<3>() = -d_p.leftCols<3>() * util::lie::hat(p.head<3>());
        if (!valid) d_xi.setZero(), d_param.setZero();
        // A right increment δ on T_w_i enters the inverse as exp(-δ) between T_i_c⁻¹ and T_w_i⁻¹.
        // Moving it to the far left brings in the adjoint of T_i_c⁻¹, and the minus comes from the
        // inversion. For camera 0 the adjoint is the identity, so this is just -d_xi.
        const Eigen::Matrix<double, 2, 6> d_pose = d_xi * -util::lie::se3Adjoint(T_i_c.inverse());
        // A right increment on T_i_c already stands leftmost after inversion, so only the sign
        // changes.
        const Eigen::Matrix<double, 2, 6> d_extrinsic = -d_xi;
        using Jacobian3 = Eigen::Matrix<double, 2, 3, Eigen::RowMajor>;
        using Jacobian4 = Eigen::Matrix<double, 2, 4, Eigen::RowMajor>;
        // Converts a tangent Jacobian into the two ambient ones, for the translation in `block`
        // and the orientation in the block after it. Ceres then multiplies the second by its own
        // manifold Jacobian, whose tangent coordinates differ from the right increments used here.
        const auto store = [&](int block, const Eigen::Matrix<double, 2, 6> &tangent, const SE3d &transform,
                               const double *q) {
            if (jacobians[block]) {
                Eigen::Map<Jacobian3> d_translation(jacobians[block]);
                // From dt = R·v follows v = Rᵀ·dt, hence the transposed rotation on the right.
                d_translation = tangent.leftCols<3>() * transform.rotationMatrix().transpose();
            }
            if (jacobians[block + 1]) {
                Eigen::Map<Jacobian4> d_orientation(jacobians[block + 1]);
                // From dq = ½·B·ω follows ω = 2·Bᵀ·dq, because the columns of B are orthonormal
                // for a unit quaternion.
                d_orientation = 2.0 * tangent.rightCols<3>() * quaternionTangentBasis(q).transpose();
            }
        };
        store(0, d_pose, T_w_i, parameters[1]);
        if (with_extrinsics_) store(2, d_extrinsic, T_i_c, parameters[3]);
        double *d_intrinsics = jacobians[with_extrinsics_ ? 4 : 2];
        if (d_intrinsics) {
            Eigen::Map<Eigen::Matrix<double, 2, CamT::N, Eigen::RowMajor>> d_camera(d_intrinsics);
            d_camera = d_param;
        }
        return true;
    }

private:
    Eigen::Vector2d corner_;
    Eigen::Vector4d point_;
    CamT model_;
    bool with_extrinsics_;
};

// Ceres keeps raw pointers into these containers and writes the solution there. They must not grow
// or be reassigned between building the problem and reading the result, as a vector that
// reallocates would leave the pointers dangling.
struct CeresState {
    std::map<std::int64_t, std::array<double, 7>> poses; // t, q (x, y, z, w)
    std::vector<std::array<double, 7>> extrinsics;
    std::vector<std::vector<double>> intrinsics;
};

// Translation first, then x, y, z, w, the coefficient order that EigenQuaternionManifold works on.
// The orientation thus starts at offset 3 in each block.
std::array<double, 7> blockOf(const SE3d &transform) {
    const auto &t = transform.translation();
    const auto &q = transform.rotation();
    return {t.x(), t.y(), t.z(), q.x(), q.y(), q.z(), q.w()};
}

CeresState ceresStateOf(const calibcore::PosesOptimization &opt) {
    CeresState s;
    for (const auto &[t, pose] : opt.poses) s.poses[t] = blockOf(pose);
    for (const SE3d &T_i_c : opt.calib->T_i_c) s.extrinsics.push_back(blockOf(T_i_c));
    for (const auto &entry : opt.calib->intrinsics) {
        const Eigen::VectorXd p = calibcore::cameraParams(entry);
        s.intrinsics.emplace_back(p.data(), p.data() + p.size());
    }
    return s;
}

// Writes a Ceres state back into an optimiser, for the own error pass.
void storeCeresState(const CeresState &s, calibcore::PosesOptimization &opt) {
    for (auto &[t, pose] : opt.poses) pose = transformOf(s.poses.at(t).data(), s.poses.at(t).data() + 3);
    // Camera 0's extrinsics are copied back too. They were never part of the Ceres problem, so
    // they return with their starting value.
    for (std::size_t c = 0; c < opt.calib->T_i_c.size(); ++c) {
        opt.calib->T_i_c[c] = transformOf(s.extrinsics[c].data(), s.extrinsics[c].data() + 3);
        auto &camera = opt.calib->intrinsics[c].camera;
        const Eigen::VectorXd target =
            Eigen::Map<const Eigen::VectorXd>(s.intrinsics[c].data(), Eigen::Index(s.intrinsics[c].size()));
        // applyInc adds to what the camera holds now, so the difference to the current parameters
        // lands it on the Ceres solution.
        calibcore::cameraApplyInc(camera, target - calibcore::cameraParams(camera));
    }
}

struct CeresRun {
    double seconds = 0;
    int iterations = 0;
};

CeresRun solveWithCeres(const calibcore::PosesOptimization &start, CeresState &s) {
    ceres::Problem::Options options;
    // One manifold object on the stack serves all orientation blocks, so Ceres must not delete it.
    // Cost and loss functions keep the default ownership: the problem frees each one created with
    // new below.
    options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(options);
    ceres::EigenQuaternionManifold quaternion;
    for (const CornerFrameData &frame : start.corner_frames) {
        // The pose is looked up by timestamp, so the frames of both cameras at one instant share a
        // single pose block. A frame without a pose would make at() throw.
        double *pose = s.poses.at(frame.timestamp_ns).data();
        double *extrinsic = s.extrinsics[frame.cam_id].data();
        double *intrinsics = s.intrinsics[frame.cam_id].data();
        // Camera 0 gets no extrinsic blocks, which also fixes the gauge: otherwise a transform X
        // could be moved between poses and extrinsics, as (T_w_i·X)·(X⁻¹·T_i_c) leaves every
        // projection unchanged.
        const bool with_extrinsics = frame.cam_id > 0;
        calibcore::visitCamera(
            [&](const auto &model) {
                using CamT = std::decay_t<decltype(model)>;
                for (std::size_t k = 0; k < frame.corners.size(); ++k) {
                    auto *cost = new CornerCost<CamT>(frame.corners[k], start.calib_corner_pos_3d[frame.corner_ids[k]],
                                                      model, with_extrinsics);
                    std::vector<double *> blocks{pose, pose + 3};
                    if (with_extrinsics) {
                        blocks.push_back(extrinsic);
                        blocks.push_back(extrinsic + 3);
                    }
                    blocks.push_back(intrinsics);
                    problem.AddResidualBlock(cost, new ceres::HuberLoss(PHASE_HUBER_THRESHOLD), blocks);
                }
            },
            start.calib->intrinsics[frame.cam_id].camera);
    }
    // Manifolds can be set only on blocks the problem already knows, so this follows the residual
    // loop and needs at least one corner for every pose. The extrinsics start at index 1 because
    // camera 0 has no such block.
    for (auto &[t, pose] : s.poses) problem.SetManifold(pose.data() + 3, &quaternion);
    for (std::size_t c = 1; c < s.extrinsics.size(); ++c) problem.SetManifold(s.extrinsics[c].data() + 3, &quaternion);

    ceres::Solver::Options solver_options;
    solver_options.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
    solver_options.sparse_linear_algebra_library_type = ceres::EIGEN_SPARSE;
    solver_options.num_threads = 1;
    solver_options.max_num_iterations = PHASE_MAX_STEPS;
    // Tolerances this small let Ceres settle far below the 1e-6 at which the two costs are
    // compared. The extra iterations count towards its time.
    solver_options.function_tolerance = 1e-12;
    solver_options.gradient_tolerance = 1e-14;
    solver_options.parameter_tolerance = 1e-12;
    solver_options.logging_type = ceres::SILENT;
    ceres::Solver::Summary summary;
    // Only the solve is timed; building the problem above is left out.
    const auto begin = Clock::now();
    ceres::Solve(solver_options, &problem, &summary);
    // The summary's first entry is the evaluation of the starting point, not a step, so one is
    // subtracted.
    return {secondsSince(begin), int(summary.iterations.size()) - 1};
}

struct OwnRun {
    double seconds = 0;
    int steps = 0;
    double allocations_per_step = -1;
};

OwnRun solveWithOwn(calibcore::PosesOptimization &opt) {
    OwnRun run;
    double error = 0, reprojection_error = 0;
    int num_points = 0;
    bool converged = false;
    allocation_counting::start();
    const auto begin = Clock::now();
    // The loop runs at least once, so the division by run.steps below is defined. The step that
    // reports convergence is counted as well.
    while (!converged && run.steps < PHASE_MAX_STEPS) {
        converged = opt.optimizeStep(true, true, PHASE_HUBER_THRESHOLD, PHASE_CONVERGENCE_THRESHOLD, error, num_points,
                                     reprojection_error, false);
        ++run.steps;
    }
    run.seconds = secondsSince(begin);
    const long allocations = allocation_counting::stop();
    // A negative count leaves the -1 in place, which marks the figure as not measured.
    if (allocations >= 0) run.allocations_per_step = double(allocations) / run.steps;
    return run;
}

void BM_CameraPhaseAgainstCeres(benchmark::State &state, int num_frames) {
    const camera_problem::CameraProblem problem = rigProblem(num_frames);
    OwnRun own;
    CeresRun ceres_run;
    double own_cost = 0, ceres_cost = 0;
    int own_points = 0, ceres_points = 0;
    // Each iteration overwrites the results, so the counters describe the last run and not a mean.
    // The time the library reports covers set-up, both solves and both scorings; the solver times
    // are in own_ms and ceres_ms.
    for (auto _ : state) {
        auto opt = startingOptimizer(problem);
        own = solveWithOwn(*opt);
        std::tie(own_cost, own_points) = ownCost(*opt);

        auto reference = startingOptimizer(problem);
        CeresState s = ceresStateOf(*reference);
        ceres_run = solveWithCeres(*reference, s);
        storeCeresState(s, *reference);
        std::tie(ceres_cost, ceres_points) = ownCost(*reference);
    }
    state.counters["own_ms"] = 1e3 * own.seconds;
    state.counters["ceres_ms"] = 1e3 * ceres_run.seconds;
    state.counters["own_steps"] = own.steps;
    state.counters["ceres_iterations"] = ceres_run.iterations;
    state.counters["time_own_over_ceres"] = own.seconds / ceres_run.seconds;
    // Negative when the own optimiser ends at the lower cost.
    state.counters["cost_rel_diff"] = own_cost / ceres_cost - 1;
    state.counters["own_cost"] = own_cost;
    state.counters["ceres_cost"] = ceres_cost;
    state.counters["observations"] = own_points;
    state.counters["ceres_observations"] = ceres_points;
    state.counters["allocations_per_step"] = own.allocations_per_step;
}

BENCHMARK_CAPTURE(BM_CameraPhaseAgainstCeres, frames_30, 30)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_CameraPhaseAgainstCeres, frames_200, 200)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- One observation -------------------------------------------------------

template <class CamT>
void BM_LinearizePoint(benchmark::State &state) {
    constexpr int PER_FRAME = 36;
    const CamT cam = fixtureCamera<CamT>();
    calibcore::Vector4dList corners;
    // Corners fill a 6 x 6 grid row by row: k = 8 gives x = 0.08, y = 0.04. The grid's centre is
    // at 0.1, 0.1, which the translation of T_c_w below roughly brings onto the optical axis.
    for (int k = 0; k < PER_FRAME; ++k) corners.emplace_back(0.04 * (k % 6), 0.04 * (k / 6), 0.0, 1.0);
    const Eigen::Matrix4d T_c_w =
        transformFrom(Eigen::Vector3d(-0.1, -0.1, 0.45), Eigen::Vector3d(0.1, -0.2, 0.05)).matrix();
    calibcore::Vector2dList detected;
    for (const Eigen::Vector4d &corner : corners) {
        Eigen::Vector2d pixel = Eigen::Vector2d::Zero();
        cam.project(T_c_w * corner, pixel);
        // The fixed offset makes a residual of about 0.36 px, well inside the 4 px threshold, so
        // the quadratic part of the Huber loss is what gets measured.
        detected.push_back(pixel + Eigen::Vector2d(0.3, -0.2));
    }
    calibcore::LinearizeBase<double> lin;
    // Only the address is stored, so corners has to outlive lin.
    lin.common_data.calib_corner_pos_3d = &corners;
    lin.common_data.huber_threshold = PHASE_HUBER_THRESHOLD;

    double own_seconds = 0, reference_seconds = 0;
    long allocations = 0;
    std::int64_t observations = 0;
    for (auto _ : state) {
        // A fresh accumulator per iteration keeps sums from growing over the run. It is
        // constructed before the clock and the allocation count start.
        typename calibcore::LinearizeBase<double>::template PoseCalibH<CamT::N> accumulator;
        double error = 0, reprojection_error = 0;
        int num_points = 0;
        allocation_counting::start();
        auto begin = Clock::now();
        for (int k = 0; k < PER_FRAME; ++k) {
            lin.linearize_point(detected[k], k, T_c_w, cam, &accumulator, error, num_points, reprojection_error);
        }
        own_seconds += secondsSince(begin);
        allocations += allocation_counting::stop();
        benchmark::DoNotOptimize(accumulator);

        Eigen::Vector2d pixel = Eigen::Vector2d::Zero();
        Eigen::Matrix<double, 2, 4> d_p;
        Eigen::Matrix<double, 2, CamT::N> d_param;
        // The floor includes the same transform of each corner by T_c_w. Pixel and Jacobians are
        // computed for nothing else, so the result and d_param are passed to DoNotOptimize to keep
        // the work alive.
        begin = Clock::now();
        for (int k = 0; k < PER_FRAME; ++k) {
            benchmark::DoNotOptimize(cam.project(T_c_w * corners[k], pixel, &d_p, &d_param));
            benchmark::DoNotOptimize(d_param);
        }
        reference_seconds += secondsSince(begin);
        observations += PER_FRAME;
    }
    state.counters["ns_per_observation"] = 1e9 * own_seconds / double(observations);
    state.counters["projection_ns"] = 1e9 * reference_seconds / double(observations);
    state.counters["ratio_to_projection"] = own_seconds / reference_seconds;
    state.counters["allocs_per_observation"] = allocation_counting::ENABLED ? double(allocations) / double(observations)
                                                                            : -1.0;
}

BENCHMARK_TEMPLATE(BM_LinearizePoint, calibcore::ExtendedUnifiedCamera<double>)->Name("linearize_point/eucm");
BENCHMARK_TEMPLATE(BM_LinearizePoint, calibcore::DoubleSphereCamera<double>)->Name("linearize_point/ds");
BENCHMARK_TEMPLATE(BM_LinearizePoint, calibcore::KannalaBrandtCamera4<double>)->Name("linearize_point/kb4");
BENCHMARK_TEMPLATE(BM_LinearizePoint, calibcore::KannalaBrandtCamera18<double>)->Name("linearize_point/kb18");
BENCHMARK_TEMPLATE(BM_LinearizePoint, calibcore::UnifiedCamera<double>)->Name("linearize_point/ucm");
BENCHMARK_TEMPLATE(BM_LinearizePoint, calibcore::PinholeCamera<double>)->Name("linearize_point/pinhole");
BENCHMARK_TEMPLATE(BM_LinearizePoint, calibcore::PinholeRadtan8Camera<double>)->Name("linearize_point/pinhole-radtan8");

// ---- One step, by phase ----------------------------------------------------

void BM_StepSplit(benchmark::State &state) {
    const camera_problem::CameraProblem problem = rigProblem(1000);
    // The optimiser is built once and the solution x is never applied to it, so each iteration
    // repeats the same step from the same state.
    auto opt = startingOptimizer(problem);
    // optimizeStep is not called here, so the settings for the linearisation are written to
    // common_data by hand.
    opt->common_data.optimize_intrinsics = true;
    opt->common_data.optimize_extrinsic_translation = true;
    opt->common_data.huber_threshold = PHASE_HUBER_THRESHOLD;
    double linearize = 0, assemble = 0, solve = 0, error_pass = 0;
    long linearize_allocs = 0, assemble_allocs = 0, solve_allocs = 0, error_allocs = 0;
    int runs = 0;
    for (auto _ : state) {
        allocation_counting::start();
        auto begin = Clock::now();
        calibcore::LinearizeCameraOpt<double> lin(opt->opt_size, &opt->poses, opt->common_data);
        opt->linearizeFrames(lin, opt->corner_frames);
        linearize += secondsSince(begin);
        linearize_allocs += allocation_counting::stop();

        allocation_counting::start();
        begin = Clock::now();
        lin.accum.buildSparseHessian();
        // Levenberg-Marquardt damping: the scaled Hessian diagonal, raised to min_lambda where it
        // is smaller. A parameter with a zero diagonal thus still gets an entry of min_lambda.
        const Eigen::VectorXd diagonal = (opt->lambda * lin.accum.hessianDiagonal()).cwiseMax(opt->min_lambda);
        assemble += secondsSince(begin);
        assemble_allocs += allocation_counting::stop();

        allocation_counting::start();
        begin = Clock::now();
        const Eigen::VectorXd x = calibcore::solveLinearSystem(lin.accum, &diagonal);
        solve += secondsSince(begin);
        solve_allocs += allocation_counting::stop();
        benchmark::DoNotOptimize(x.data());

        allocation_counting::start();
        begin = Clock::now();
        benchmark::DoNotOptimize(ownCost(*opt));
        error_pass += secondsSince(begin);
        error_allocs += allocation_counting::stop();
        ++runs;
    }
    // The shares are relative to the four timed phases only. The two reported ones add up to less
    // than 1, the rest being assembly and the error pass.
    const double step = linearize + assemble + solve + error_pass;
    state.counters["linearize_ms"] = 1e3 * linearize / runs;
    state.counters["assemble_ms"] = 1e3 * assemble / runs;
    state.counters["factorise_solve_ms"] = 1e3 * solve / runs;
    state.counters["error_pass_ms"] = 1e3 * error_pass / runs;
    state.counters["linearize_share"] = linearize / step;
    state.counters["factorise_share"] = solve / step;
    state.counters["linearize_allocs"] = allocation_counting::ENABLED ? double(linearize_allocs) / runs : -1.0;
    state.counters["assemble_allocs"] = allocation_counting::ENABLED ? double(assemble_allocs) / runs : -1.0;
    state.counters["solve_allocs"] = allocation_counting::ENABLED ? double(solve_allocs) / runs : -1.0;
    state.counters["error_pass_allocs"] = allocation_counting::ENABLED ? double(error_allocs) / runs : -1.0;
    state.counters["state_size"] = double(opt->opt_size);
}

BENCHMARK(BM_StepSplit)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

} // namespace bench_calibration_camera_phase
