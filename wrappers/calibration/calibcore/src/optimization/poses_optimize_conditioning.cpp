/*
 * Decides which distortion coefficients the views cannot determine and freezes them, and tells
 * which intrinsics still move noticeably. The check reads the Hessian of a fresh linearisation,
 * reduces it to the shared parameters, and leaves their standard deviations in shared_sigma. The
 * second query compares these with the shared part of the last accepted increment, so it has an
 * answer only after a check and an accepted step. When something is newly held, the state goes
 * back to the last one in which nothing had to be.
 */
#include "calibcore/camera/camera_param_names.h"
#include "calibcore/optimization/parameter_dependence.h"
#include "calibcore/optimization/poses_optimize.h"
#include "util/base/error.h"

#include <Eigen/Cholesky>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace calibcore {

namespace {

// fx, fy, cx, cy: what a pinhole needs. The model can hold only trailing
// parameters, and holding these would hold the whole camera.
constexpr int FIRST_DISTORTION_PARAMETER = 4;
// Share of a parameter's standard deviation (at one pixel of noise) by
// which a converged step may still move it.
constexpr double MOVING_SHARE = 0.01;

// Half-open range: names[to] is not included, and from == to gives an empty text.
std::string joined(const std::vector<std::string> &names, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t j = from; j < to; ++j) text += (text.empty() ? "" : ", ") + names[j];
    return text;
}

} // namespace

// Needs the sparse Hessian of lin already built. True means that the held set has grown and the
// state may have been restored, so lin no longer fits and the caller must linearise again.
bool PosesOptimization::holdUndeterminedIntrinsics(const LinearizeCameraOpt<double> &lin) {
    // The extrinsics start where the poses end, so this is both the number of pose entries and the
    // offset from state to shared indices.
    const auto first = static_cast<Eigen::Index>(state_index_extrinsics.front());
    const Eigen::MatrixXd information = informationWithoutFramePoses(lin.accum.H, first);
    const std::vector<bool> dependent = dependentParameters(information, dependence_threshold);

    // Standard deviations of the determined parameters, for movingIntrinsics.
    std::vector<Eigen::Index> determined;
    for (Eigen::Index k = 0; k < information.rows(); ++k) {
        // Parameters without information are not flagged as dependent, so they are sorted out
        // here; otherwise their zero diagonal would make the scale infinite.
        if (!dependent[std::size_t(k)] && information(k, k) > 1e-300) determined.push_back(k);
    }
    // Infinity marks a parameter that is not determined: no finite increment exceeds a share of
    // it, so movingIntrinsics never lists it.
    shared_sigma = Eigen::VectorXd::Constant(information.rows(), std::numeric_limits<double>::infinity());
    Eigen::MatrixXd known(determined.size(), determined.size());
    for (std::size_t a = 0; a < determined.size(); ++a)
        for (std::size_t b = 0; b < determined.size(); ++b) known(a, b) = information(determined[a], determined[b]);
    const Eigen::VectorXd scale = known.diagonal().cwiseSqrt().cwiseInverse();
    // The inverse of known, computed at unit diagonal and scaled back. A lone parameter with
    // information 10000 gets variance 0.0001 and sigma 0.01.
    const Eigen::MatrixXd covariance = scale.asDiagonal() *
                                       (scale.asDiagonal() * known * scale.asDiagonal())
                                           .ldlt()
                                           .solve(Eigen::MatrixXd::Identity(known.rows(), known.cols())) *
                                       scale.asDiagonal();
    for (std::size_t a = 0; a < determined.size(); ++a) shared_sigma[determined[a]] = std::sqrt(covariance(a, a));

    std::vector<std::size_t> heldCameras;
    std::ostringstream warnings;
    for (std::size_t c = 0; c < calib->intrinsics.size(); ++c) {
        CameraEntry &entry = calib->intrinsics[c];
        const int count = cameraParamCount(entry);
        // A value outside 1 to count - 1 means that all parameters are active: with 8 parameters,
        // 0 gives 8 and 6 gives 6.
        const int active = entry.active_params >= 1 && entry.active_params < count ? entry.active_params : count;
        const auto start = static_cast<Eigen::Index>(state_index_intrinsics[c]) - first;
        const std::vector<std::string> names = cameraParamNames(entry.camera);
        for (int j = 0; j < active; ++j) {
            if (!dependent[std::size_t(start + j)]) continue;
            if (j >= FIRST_DISTORTION_PARAMETER) {
                // The model holds trailing parameters only, so everything from j on is frozen: if
                // 6 of 8 is dependent, 6 and 7 are held. As j is below active, the active count
                // shrinks each time, and as j is at least 4, it never falls to the 0 that would
                // mean all.
                entry.active_params = j;
                warnings << "camera " << c << " (" << cameraModelName(entry) << "): the views do not fix " << names[j]
                         << " apart from the parameters before it; "
                         << joined(names, std::size_t(j), std::size_t(active)) << " held from here on.\n";
                heldCameras.push_back(c);
                break;
            }
            // Not a coefficient the model can hold alone: said once, and the
            // damping keeps the steps along it small.
            const std::string name = "camera " + std::to_string(c) + " " + names[j];
            if (std::find(warned_undetermined.begin(), warned_undetermined.end(), name) == warned_undetermined.end()) {
                warned_undetermined.push_back(name);
                warnings << "the views hardly fix " << name << " apart from the parameters before it.\n";
            }
        }
    }
    const bool held = !heldCameras.empty();
    if (!held) {
        // Taken before the step from this state is applied, so a bad step cannot spoil the
        // snapshot.
        has_determined_state = true;
        determined_poses = poses;
        determined_calib = *calib;
    } else if (has_determined_state) {
        // Back to the last state with every parameter determined, keeping
        // which parameters are now held.
        std::vector<std::int32_t> activeParams;
        // The snapshot still has the old counts; without carrying the new ones over, the restore
        // would release what was just held.
        for (const CameraEntry &entry : calib->intrinsics) activeParams.push_back(entry.active_params);
        poses = determined_poses;
        *calib = determined_calib;
        for (std::size_t c = 0; c < calib->intrinsics.size(); ++c) calib->intrinsics[c].active_params = activeParams[c];
    }
    std::string text = warnings.str();
    // Each warning ends in a newline, so find succeeds for every piece.
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        util::warn("%s", text.substr(at, end - at).c_str());
    }
    for (const std::size_t c : heldCameras) {
        const CameraEntry &entry = calib->intrinsics[c];
        const int count = cameraParamCount(entry);
        // Read after the restore, so the values reported are the ones actually kept.
        const Eigen::VectorXd values = cameraParams(entry);
        std::ostringstream held_values;
        for (int j = entry.active_params; j < count; ++j)
            held_values << (j > entry.active_params ? ", " : "") << values[j];
        util::warn("camera %zu holds %s at %s.", c,
                   joined(cameraParamNames(entry.camera), std::size_t(entry.active_params), std::size_t(count)).c_str(),
                   held_values.str().c_str());
    }
    return held;
}

std::vector<std::string> PosesOptimization::movingIntrinsics() const {
    std::vector<std::string> moving;
    // Sizes differ when the state layout has changed between the two records; the indices would
    // then not match.
    if (last_shared_increment.size() == 0 || shared_sigma.size() != last_shared_increment.size()) return moving;
    const auto first = static_cast<Eigen::Index>(state_index_extrinsics.front());
    for (std::size_t c = 0; c < calib->intrinsics.size(); ++c) {
        const std::vector<std::string> names = cameraParamNames(calib->intrinsics[c].camera);
        const auto start = static_cast<Eigen::Index>(state_index_intrinsics[c]) - first;
        for (std::size_t j = 0; j < names.size(); ++j) {
            const Eigen::Index k = start + Eigen::Index(j);
            // With sigma 0.01 a last step above 0.0001 counts as moving.
            if (std::abs(last_shared_increment[k]) > MOVING_SHARE * shared_sigma[k])
                moving.push_back("camera " + std::to_string(c) + " " + names[j]);
        }
    }
    return moving;
}

} // namespace calibcore
