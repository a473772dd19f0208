#ifndef ORVANTA_SLAM_OPTIMIZATION_MAP_OPTIMIZER_H
#define ORVANTA_SLAM_OPTIMIZATION_MAP_OPTIMIZER_H

// States a slice of the SLAM map as one least-squares problem over the map's
// own arrays, solves it through a problem adapter and judges the residuals of
// the last problem (outlier observations, invalid links). Every bundle
// adjustment, pose optimisation and loop closure goes through this class.

#include "slam/records/map_records.h"
#include "solver/records/problem_adapter.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
struct MapSlice;

class MapOptimizer {
public:
    struct DebugObservation {
        std::int32_t keyFrameId = 0;
        std::int32_t mapPointId = 0;
        std::int32_t cameraId = 0;
        bool outlier = false;
    };

    using ReprojectionCallback = std::function<void(int keyFrameId, int mapPointId, int cameraId, bool outlier)>;
    using OutlierCallback = std::function<void(int keyFrameId, int mapPointId, int cameraId)>;
    using LinkCallback = std::function<void(int fromId, int toId, bool valid)>;
    using LandmarkCallback = std::function<void(int keyFrameId, int landmarkId, int cameraId, bool outlier)>;

    enum class KeptPriors { INCLUDED, LEFT_OUT };

    // Requested adapter types as ProblemAdapter::build takes them: 0
    // automatic, 1 Ceres, 2 and 3 the sliding-window solver.
    static std::unique_ptr<MapOptimizer> build(const odometry::Parameters &parameters, int adapterType);

    // 0 optimised and the cost decreased; 1 nothing optimised or no
    // decrease; 2 numerical failure (the slice's values are as before).
    virtual std::int32_t optimize(Map &map, const MapSlice &slice) = 0;
    // Forms a dense prior over exactly the blocks of the listed key frames
    // (which must be the slice's first free key frames), marginalising every
    // other free block. The listed key frames' own priors are left out when
    // asked: where they stay in the map beside the new prior, folding them
    // in as well would count them twice.
    virtual bool marginalize(Map &map, const MapSlice &slice, const std::vector<VariableId> &keep, float damping,
                             solver::MarginalPrior &prior, KeptPriors keptPriors) = 0;
    // Judge the residuals of the last problem at its solved values.
    virtual void classifyReprojections(const Map &map, const ReprojectionCallback &callback) = 0;
    // The outliers alone, with the same judgement and the same skipping of
    // observations gone from the map (the callback may remove them).
    virtual void forEachReprojectionOutlier(const Map &map, const OutlierCallback &callback) {
        classifyReprojections(map, [&](int keyFrameId, int mapPointId, int cameraId, bool outlier) {
            if (outlier) callback(keyFrameId, mapPointId, cameraId);
        });
    }
    virtual void classifyOdometryLinks(const Map &map, const LinkCallback &callback) = 0;
    virtual void classifyLandmarkObservations(const Map &map, const LandmarkCallback &callback) = 0;
    // Calls nothing in this implementation.
    virtual void forEachDebugObservation(const std::function<void(const DebugObservation &)> &callback) = 0;
    virtual void ignoredHook() = 0;
    // States the slice and returns the adapter's cost with the requested
    // outputs (each may be null).
    virtual double evaluateJacobian(Map &map, const MapSlice &slice, Eigen::MatrixXd *jacobian,
                                    Eigen::VectorXd *residual, Eigen::MatrixXd *hessian, Eigen::VectorXd *gradient) = 0;
    // The type the factory built (1 Ceres, 3 the sliding-window solver).
    virtual std::int32_t adapterType() const = 0;
    virtual ~MapOptimizer() = default;
};

} // namespace slam

#endif
