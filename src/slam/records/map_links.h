#ifndef ORVANTA_SLAM_RECORDS_MAP_LINKS_H
#define ORVANTA_SLAM_RECORDS_MAP_LINKS_H

// Constraints between key frames that the map stores: the odometry link from
// one key frame to the next and the loop closures found between two.

#include "slam/records/map_records.h"
#include "solver/records/problem_adapter.h"
#include "util/math/se3.h"

#include <array>
#include <cstdint>

namespace slam {

// Pose-graph weights in the order their creator wrote them; the optimiser
// gives them their meaning.
using LinkWeights = std::array<float, 18>;

// IMU-factor values copied from the sliding-window back end's state (kind-2
// links), handed unchanged to the optimiser's IMU term.
using ImuFactorValues = std::array<float, 6>;

// The VIO factor between two key frames (kind-4 links): a 26-row residual
// affine in the two key-frame states, with the variables it acts on.
struct VioFactorPayload {
    std::array<double, 4> relativeRotation{0, 0, 0, 1}; // x, y, z, w
    std::array<double, 6> gravityBasis{};
    std::array<double, 26 * 26> sqrtInformation{}; // column-major
    std::array<double, 26> offset{};
    std::array<VariableId, 6> variableIds{};
};

// All payloads are held side by side; `kind` tells which one is meant.
struct OdometryLink {
    enum Kind : std::int32_t {
        UNFILLED = 0,
        RELATIVE_POSE = 1,
        IMU_FACTOR = 2,
        RECOVERED_IMU_FACTOR = 3,
        VIO_FACTOR = 4,
    };

    std::int32_t kind = UNFILLED;
    // Kind 1: first key frame's coordinates into the second's.
    util::SE3d relativePose;
    LinkWeights weights{};
    ImuFactorValues imuFactor{};
    solver::NonLinearRecoveredImuFactor recoveredImuFactor;
    VioFactorPayload vioFactor;

    OdometryLink() = default;
    OdometryLink(const OdometryLink &) = default;
    OdometryLink &operator=(const OdometryLink &) = default;
    // Moving exchanges the two links' complete contents.
    OdometryLink(OdometryLink &&other) noexcept { swap(other); }
    OdometryLink &operator=(OdometryLink &&other) noexcept {
        swap(other);
        return *this;
    }
    void swap(OdometryLink &other) noexcept;

    // Each sets `kind` and its own payload only.
    static OdometryLink fromRelativePose(const util::SE3d &pose, const float weights[18]);
    static OdometryLink fromImuFactor(const float values[6]);
    static OdometryLink fromRecoveredImuFactor(const solver::NonLinearRecoveredImuFactor &factor);
    static OdometryLink fromVioFactor(const VioFactorPayload &payload);
};

struct LoopClosureLink {
    std::int32_t fromKeyFrameId = 0;
    std::int32_t toKeyFrameId = 0;
    // As the loop closer measured it.
    util::SE3d relativePose;
    LinkWeights weights{};
    // Confidence in [0, 1].
    double score = 1.0;
};

} // namespace slam

#endif
