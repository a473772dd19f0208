#ifndef ORVANTA_ODOMETRY_RECORDS_OPTICAL_FLOW_PREDICTOR_CALLBACKS_H
#define ORVANTA_ODOMETRY_RECORDS_OPTICAL_FLOW_PREDICTOR_CALLBACKS_H

// What tracker control asks of the estimator to predict where image points
// move between frames: camera poses now and at the previous frame set, and
// the world positions of known tracks.

#include <Eigen/Core>

#include <memory>

namespace odometry {

class OpticalFlowPredictorCallbacks {
public:
    virtual ~OpticalFlowPredictorCallbacks();
    // Whether camera poses can be predicted now.
    virtual bool predictionAvailable() const = 0;
    // Camera-to-world pose, at the current predicted device pose, of a
    // camera mounted with `imuToCamera`.
    virtual Eigen::Matrix4d predictedCameraPose(const Eigen::Matrix4d &imuToCamera) const = 0;
    // The same at the device pose of the previous frame set.
    virtual Eigen::Matrix4d lastFrameCameraPose(const Eigen::Matrix4d &imuToCamera) const = 0;
    // World position of a track no nearer than minDistance; a range limit of
    // -1 means none.
    virtual bool trackPosition(int trackId, bool allowTriangulation, double minDistance, double minRange,
                               double maxRange, Eigen::Vector3d &worldPosition) const = 0;
};

// Never predicts: no poses, no track positions.
class DisabledOpticalFlowPredictor : public OpticalFlowPredictorCallbacks {
public:
    static std::unique_ptr<DisabledOpticalFlowPredictor> build();
    bool predictionAvailable() const override { return false; }
    Eigen::Matrix4d predictedCameraPose(const Eigen::Matrix4d &) const override { return Eigen::Matrix4d::Identity(); }
    Eigen::Matrix4d lastFrameCameraPose(const Eigen::Matrix4d &) const override { return Eigen::Matrix4d::Identity(); }
    bool trackPosition(int, bool, double, double, double, Eigen::Vector3d &) const override { return false; }
};

} // namespace odometry

#endif
