#ifndef ORVANTA_CALIBCORE_CALIBRATION_CAM_CALIB_STATE_H
#define ORVANTA_CALIBCORE_CALIBRATION_CAM_CALIB_STATE_H

// The object the camera phase of the calibration tool works on: the dataset,
// the target, the requested camera models, the detected corners, the initial
// target poses, the target's reprojection into every image and the
// camera-phase optimiser. The camera-IMU state derives from it.

#include "calibcore/calibration/calibration.h"
#include "calibcore/calibration/calibration_pattern.h"
#include "calibcore/calibration/corner_records.h"
#include "calibcore/io/dataset_io.h"
#include "calibcore/optimization/optimization_options.h"
#include "calibration/corners/corner_cache.h"
#include "calibration/corners/corner_maps.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace calibcore {

class PosesOptimization;

// The target's corners projected into one image, one entry per target corner.
struct ProjectedCorners {
    Vector2dList points;
    std::vector<bool> valid;
    // (polar angle from the optical axis, azimuth from the camera's y axis
    // towards its x axis) in radians, for every corner, valid or not.
    Vector2dList view_angles;
};

class CamCalibState {
public:
    // min_pose_inliers below 1 is refused: a frame with no pose would count as
    // valid and its pose would be read from a camera that has none.
    CamCalibState(std::int32_t verbose, std::int32_t min_pose_inliers, const std::string &cache_folder,
                  const std::string &pattern_json, const std::string &cam_model);
    virtual ~CamCalibState();

    // Corners of every image, from the cache or detected; the total number of
    // accepted corners (0: nothing found, the phase cannot go on).
    // Stores the dataset and creates the optimiser when there is none.
    void setDataset(const std::shared_ptr<VioDataset> &dataset);

    // The steps of the camera phase, in this order.
    std::uint64_t detectCorners();
    void initCamIntrinsics();
    void initCamPoses(const std::shared_ptr<Calibration<double>> &calib);
    void initCamExtrinsics();
    // Frame poses from the best initial pose of every valid frame and one
    // observation per image of a valid frame; fails when no corner remains.
    void initOptimization();
    // One optimiser step with progress output; true when converged or when
    // there is no optimiser.
    bool optimizeIteration(const OptimizationOptions &options, std::int32_t verbose, const char *prefix);
    // The target projected into every image with the current estimate.
    void computeProjections();

    // Model names of a comma-separated list, checked; one name is repeated for
    // every camera; num_cams 0 skips the count check.
    static std::vector<std::string> parseCameraModels(const std::string &text, std::uint64_t num_cams);
    // Drops the poses whose translation is not longer than 1 mm.
    static void removeInvalidPoses(InitialPoseMap &poses);

    std::int32_t verbose = 0;
    std::int32_t min_pose_inliers = 5;
    std::uint64_t min_pose_corners = 9;
    std::shared_ptr<VioDataset> dataset;
    std::string cache_folder;
    std::shared_ptr<CalibrationPattern> pattern;
    std::string cam_model;
    CornerMap corners;
    CornerMap rejected_corners;
    std::map<FrameCameraKey, ProjectedCorners> projected_corners;
    InitialPoseMap initial_poses;
    std::shared_ptr<PosesOptimization> poses_opt;

protected:
    // The images of the dataset and the target, which a cache must match.
    CornerCacheScope cacheScope() const;
};

} // namespace calibcore

#endif
