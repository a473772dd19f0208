/*
 * Performs one damped Gauss-Newton step on poses and calibration. It linearises once, then tries
 * increments with growing damping until one does not raise the error, restoring the state after
 * each failure. The damping, the rejection count and the previous mean error are members, so they
 * carry over from call to call. State indices and common_data must be set up before the first
 * call.
 */
#include "calibcore/optimization/poses_optimize.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

namespace calibcore {

namespace {

// Bounds the trials of one call, while the rejection limit below counts across calls until a step
// is accepted.
constexpr int POSES_STEP_MAX_TRIALS = 10;
constexpr std::uint64_t POSES_MAX_REJECTED = 10;

void printPosesTrial(const char *verdict, double lambda, double step_quality, double max_inc, double error,
                     int num_points) {
    std::cout << "\t[" << verdict << "] lambda:" << lambda << " step_quality: " << step_quality
              << " max_inc: " << max_inc << " Error: " << error << " num points " << num_points << std::endl;
}

} // namespace

// Returns true when the mean reprojection error has settled, and also when too many trials in a
// row were rejected. If no trial is accepted, the outputs keep the values of the linearisation and
// the state is unchanged.
bool PosesOptimization::optimizeStep(bool optimize_intrinsics, bool optimize_extrinsic_translation,
                                     double huber_threshold, double convergence_threshold, double &error,
                                     int &num_points, double &reprojection_error, bool verbose) {
    error = 0;
    num_points = 0;
    common_data.optimize_intrinsics = optimize_intrinsics;
    common_data.optimize_extrinsic_translation = optimize_extrinsic_translation;
    common_data.huber_threshold = huber_threshold;

    LinearizeCameraOpt<double> lin(opt_size, &poses, common_data);
    linearizeFrames(lin, corner_frames);
    error = lin.error;
    num_points = lin.num_points;
    reprojection_error = lin.reprojection_error;
    // Reference for every trial below; each one starts from this same state.
    const double error_old = lin.error;

    if (verbose) std::cout << "[LINEARIZE] Error: " << error << " num points " << num_points << std::endl;

    lin.accum.buildSparseHessian();
    // A held coefficient leaves the linearisation: the step starts again from
    // the restored state (parameters are only ever added to the held ones,
    // so this ends).
    if (optimize_intrinsics && holdUndeterminedIntrinsics(lin)) {
        return optimizeStep(optimize_intrinsics, optimize_extrinsic_translation, huber_threshold, convergence_threshold,
                            error, num_points, reprojection_error, verbose);
    }
    // One pattern analysis for every damping trial of this step.
    DampedLinearSystem system(lin.accum);
    const Eigen::VectorXd hessian_diagonal = lin.accum.hessianDiagonal();
    const Eigen::VectorXd &b = lin.accum.b;

    bool converged = false;
    bool step_accepted = false;
    for (int trial = 0; trial < POSES_STEP_MAX_TRIALS && !step_accepted && !converged; ++trial) {
        const FramePoseMap poses_backup = poses;
        const Calibration<double> calib_backup = *calib;

        // The damping follows each parameter's own curvature. The floor gives entries with a zero
        // diagonal some damping as well.
        const Eigen::VectorXd damping = (lambda * hessian_diagonal).cwiseMax(min_lambda);
        bool solved = false;
        // The solve yields x for (H + damping) x = b; the descent step is its negative.
        const Eigen::VectorXd inc = -system.solve(&damping, &solved);
        const double max_inc = inc.size() ? inc.cwiseAbs().maxCoeff() : 0.0;

        // A failed solve or a non-finite increment is no step: applying it
        // would make every projection non-finite, and an error pass without
        // observations would look like a perfect one.
        ErrorTotals trial_totals{std::numeric_limits<double>::quiet_NaN(), 0, std::numeric_limits<double>::quiet_NaN()};
        const bool usable = solved && inc.allFinite();
        if (usable) {
            applyIncrement(inc);
            trial_totals = computeError(common_data);
        }
        // A NaN quality passes the sign test below, so unusable results have to be caught here.
        const bool evaluated = usable && trial_totals.num_points > 0 && std::isfinite(trial_totals.error) &&
                               std::isfinite(trial_totals.reprojection_error);

        const double predicted = 0.5 * inc.dot(lambda * inc - b);
        // Actual over predicted decrease. With lambda 0, b = 2 and inc = -1 the prediction is 1;
        // an error falling from 10 to 9.2 then gives quality 0.8.
        const double step_quality = (error_old - trial_totals.error) / predicted;

        if (!evaluated || step_quality < 0) {
            if (verbose) {
                printPosesTrial("REJECTED", lambda, step_quality, max_inc, trial_totals.error, trial_totals.num_points);
            }
            // The factor doubles with each rejection: starting at 2, lambda grows to 2, 16 and 128
            // times...
            lambda = std::min(max_lambda, lambda_factor * lambda);
            lambda_factor *= 2;
            // Assigned in place, so the pointers in common_data stay valid.
            poses = poses_backup;
            *calib = calib_backup;
            ++num_rejected;
            if (num_rejected >= POSES_MAX_REJECTED) converged = true;
            continue;
        }

        // Accepted, also for a quality that is not a number (0/0 of a zero
        // increment that leaves the error as it was).
        if (verbose) {
            printPosesTrial("ACCEPTED", lambda, step_quality, max_inc, trial_totals.error, trial_totals.num_points);
        }
        lambda = lambdaAfterAcceptance(lambda, step_quality, min_lambda);
        lambda_factor = 2;
        error = trial_totals.error;
        num_points = trial_totals.num_points;
        reprojection_error = trial_totals.reprojection_error;
        // evaluated guarantees at least one point, so this does not divide by zero.
        const double mean = trial_totals.reprojection_error / static_cast<double>(trial_totals.num_points);
        converged = convergence_threshold > std::abs(mean - prev_mean_reprojection_error);
        prev_mean_reprojection_error = mean;
        num_rejected = 0;
        step_accepted = true;
        // Only the part after the poses is kept, in the indexing of shared_sigma, for
        // movingIntrinsics.
        last_shared_increment = inc.tail(inc.size() - static_cast<Eigen::Index>(state_index_extrinsics.front()));
    }

    if (verbose && converged) std::cout << "[CONVERGED]" << std::endl;
    return converged;
}

} // namespace calibcore
