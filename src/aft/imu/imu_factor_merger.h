#ifndef ORVANTA_AFT_IMU_IMU_FACTOR_MERGER_H
#define ORVANTA_AFT_IMU_IMU_FACTOR_MERGER_H

// Replaces two IMU factors, A from key frame 0 to 1 and B from 1 to 2, by one
// factor from 0 to 2 that carries the same information about key frames 0
// and 2: both are linearised at the current states, key frame 1 is
// eliminated by Householder QR and the remaining rows are read back.

#include "aft/imu/imu_factor_records.h"
#include "util/math/se3.h"

#include <memory>

namespace aft {

class ImuFactorMerger {
public:
    // Nothing is owned.
    template <class Factor>
    struct Input {
        const Factor *a = nullptr;
        const Factor *b = nullptr;
        const util::SE3d *poses[3] = {nullptr, nullptr, nullptr};
        const double *speedBiases[3] = {nullptr, nullptr, nullptr}; // 9 values each
        float deltaTime = 0; // time of key frame 2 minus time of key frame 0
    };

    static std::unique_ptr<ImuFactorMerger> build();

    virtual ~ImuFactorMerger();
    // Each returns false, writing nothing, when key frame 1 cannot be
    // eliminated (a state component that neither factor constrains). The
    // recovered merge linearises at the key frames' own orientations, the
    // other two at A's first and B's second stored orientation.
    virtual bool mergeRecovered(const Input<solver::NonLinearRecoveredImuFactor> &input,
                                solver::NonLinearRecoveredImuFactor &out) = 0;
    virtual bool mergeIncrement(const Input<IncrementImuFactor> &input, IncrementImuFactor &out) = 0;
    virtual bool mergeLinear(const Input<LinearImuFactor> &input, LinearImuFactor &out) = 0;
};

} // namespace aft

#endif
