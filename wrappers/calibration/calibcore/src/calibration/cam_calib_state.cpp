/*
 * Holds the set-up and helper parts of the camera-phase state: checking the construction values
 * and loading the target, taking a dataset, reading the list of camera models, filtering initial
 * poses, and describing which images and target a corner cache has to match.
 */
#include "calibration/cam_calib_state.h"

#include "calibcore/optimization/poses_optimize.h"
#include "util/base/error.h"

#include <cstdio>
#include <iostream>
#include <sstream>

namespace calibcore {

CamCalibState::CamCalibState(std::int32_t verbose, std::int32_t min_pose_inliers, const std::string &cache_folder,
                             const std::string &pattern_json, const std::string &cam_model)
    : verbose(verbose), min_pose_inliers(min_pose_inliers), cache_folder(cache_folder), cam_model(cam_model) {
    if (min_pose_inliers < 1) {
        util::throwReportedError("Minimum initial pose inliers must be at least 1, got %d.", min_pose_inliers);
    }
    pattern = std::make_shared<CalibrationPattern>(pattern_json);
}

CamCalibState::~CamCalibState() = default;

void CamCalibState::setDataset(const std::shared_ptr<VioDataset> &dataset) {
    this->dataset = dataset;
    if (!poses_opt) poses_opt = std::make_shared<PosesOptimization>();
    // The projections are keyed by the frames and cameras of the previous dataset. An existing
    // optimiser is kept.
    projected_corners.clear();
}

std::vector<std::string> CamCalibState::parseCameraModels(const std::string &text, std::uint64_t num_cams) {
    std::vector<std::string> names;
    std::istringstream stream(text);
    std::string name;
    while (std::getline(stream, name, ',')) {
        // Called only to check the name; the result is dropped. Names are used exactly as they
        // stand between the commas, spaces included.
        cameraTypeFromName(name);
        names.push_back(name);
    }
    if (num_cams != 0) {
        // For four cameras, one name becomes four copies, while a list of two fails the check
        // below.
        if (names.size() == 1) names.assign(num_cams, names.front());
        if (names.size() != num_cams) {
            util::throwReportedError("Number of cameras %zu does not match number of camera types %zu.",
                                     static_cast<std::size_t>(num_cams), names.size());
        }
    }
    // An empty list gets here only when num_cams is 0; with any other count it has already failed
    // above.
    if (names.empty()) util::throwReportedError("No camera types provided.");
    return names;
}

void CamCalibState::removeInvalidPoses(InitialPoseMap &poses) {
    const std::size_t before = poses.size();
    std::size_t removed = 0;
    for (auto it = poses.begin(); it != poses.end();) {
        // A NaN translation fails this comparison and is removed as well. The iterator advances
        // here or through erase, never both.
        if (it->second.T_a_c.translation().norm() > 0.001) {
            ++it;
        } else {
            it = poses.erase(it);
            ++removed;
        }
    }
    if (removed > 0) std::cout << "Removed " << removed << "/" << before << " invalid poses." << std::endl;
}

CornerCacheScope CamCalibState::cacheScope() const {
    CornerCacheScope scope;
    scope.num_target_corners = pattern->corners3d.size();
    if (!dataset) return scope;
    const std::vector<std::int64_t> &times = dataset->frameTimestamps();
    // Every frame is paired with every camera, whether or not corners were found there. Without a
    // dataset the scope names no images, only the corner count.
    for (std::uint64_t camera = 0; camera < dataset->cameraCount(); ++camera) {
        for (std::int64_t t : times) scope.images.insert(FrameCameraKey{t, camera});
    }
    return scope;
}

} // namespace calibcore
