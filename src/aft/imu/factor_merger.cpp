/*
 * Takes a key frame k out of the map and joins its neighbours p and s directly. When both links
 * around k exist, merge picks a helper by their kinds: the VIO path recovers a factor from a slice
 * of the map around k, the IMU path passes both factors and the three states to ImuFactorMerger.
 * Either helper leaves its result in the member `link`, and merge edits the map only once the
 * helper has succeeded.
 */
#include "aft/imu/factor_merger.h"

#include "aft/imu/imu_factor_merger.h"
#include "aft/marginalisation/vio_factor_recoverer.h"
#include "slam/map/map.h"
#include "slam/map/map_slice.h"
#include "util/base/error.h"

namespace aft::mapCullingHelpers {
namespace {

// Map points of k seen by fewer key frames of the slice would make the
// marginalisation singular.
constexpr int MIN_OBSERVING_KEY_FRAMES = 2;

class FactorMergerImpl final : public FactorMerger {
public:
    explicit FactorMergerImpl(const odometry::Parameters &parameters)
        : imuMerger(ImuFactorMerger::build()), recoverer(VioFactorRecoverer::build(parameters)) {}

    bool merge(slam::Map &map, int k, int s, int) override {
        const slam::KeyFrame &keyFrame = map.keyFrame(k, false);
        const int p = keyFrame.previous ? keyFrame.previous->id : -1;
        // The test for -1 comes first, so the map is not asked for a link from a key frame that
        // does not exist. No link from p to s is added here.
        if (p == -1 || !map.hasOdometryLink(p, k) || !map.hasOdometryLink(k, s)) {
            map.removeKeyFrame(k, false);
            return true;
        }
        const slam::OdometryLink &first = map.odometryLink(p, k);
        const slam::OdometryLink &second = map.odometryLink(k, s);
        const bool merged = first.kind == slam::OdometryLink::VIO_FACTOR ||
                                    second.kind == slam::OdometryLink::VIO_FACTOR
                                ? recoverVioFactor(map, p, k, s)
                                : mergeImuFactors(map, first, second, p, k, s);
        if (!merged) {
            util::warn("unexpected IMU factor merge failure\n");
            return false;
        }
        // `first` and `second` refer into the map, so the old links may go only now that the new
        // one is complete in `link`. Removing them earlier would also break the promise that a
        // failed merge leaves the map unchanged.
        map.removeOdometryLink(p, k);
        map.removeOdometryLink(k, s);
        map.removeKeyFrame(k, false);
        map.addOdometryLink(p, s) = link;
        return true;
    }

private:
    bool recoverVioFactor(slam::Map &map, int p, int k, int s) {
        // Pruning follows the gathering of k's points because it judges them by their observers
        // within the slice: a point seen by k and p stays, one seen by k alone is dropped.
        builder->reset(map)
            .addFixedCameras()
            .addKeyFrame(p)
            .addKeyFrame(s)
            .addKeyFrame(k)
            .addMapPointsOfKeyFrame(k)
            .pruneMapPoints(MIN_OBSERVING_KEY_FRAMES)
            .build(slice);
        if (!recoverer->recover(map, slice, p, s, vioFactor, nullptr, false)) return false;
        link = slam::OdometryLink::fromVioFactor(vioFactor);
        return true;
    }

    bool mergeImuFactors(slam::Map &map, const slam::OdometryLink &first, const slam::OdometryLink &second, int p,
                         int k, int s) {
        if (first.kind != slam::OdometryLink::RECOVERED_IMU_FACTOR) util::throwInternalError(97);
        // Only a recovered IMU factor carries what the merge reads; any
        // other second link is refused rather than read as one.
        if (second.kind != slam::OdometryLink::RECOVERED_IMU_FACTOR) return false;
        const slam::KeyFrame &older = map.keyFrame(p, false);
        const slam::KeyFrame &newer = map.keyFrame(s, true);
        ImuFactorMerger::Input<solver::NonLinearRecoveredImuFactor> input;
        input.a = &first.recoveredImuFactor;
        input.b = &second.recoveredImuFactor;
        input.poses[0] = &older.pose;
        input.poses[1] = &map.keyFrame(k, false).pose;
        input.poses[2] = &newer.pose;
        // The merger reads nine doubles from each pointer, so the two biases must follow the
        // velocity directly in memory.
        input.speedBiases[0] = map.speedAndBias(p).velocity.data();
        input.speedBiases[1] = map.speedAndBias(k).velocity.data();
        input.speedBiases[2] = map.speedAndBias(s).velocity.data();
        // Subtracted before narrowing to float, so large absolute times do not cost precision:
        // 1000.75 and 1000.25 give 0.5.
        input.deltaTime = float(newer.time - older.time);
        if (!imuMerger->mergeRecovered(input, recoveredFactor)) return false;
        link = slam::OdometryLink::fromRecoveredImuFactor(recoveredFactor);
        return true;
    }

    const std::unique_ptr<ImuFactorMerger> imuMerger;
    const std::unique_ptr<VioFactorRecoverer> recoverer;
    slam::MapSlice slice;
    const std::unique_ptr<slam::MapSlice::Builder> builder = slam::MapSlice::builder();
    slam::VioFactorPayload vioFactor;
    solver::NonLinearRecoveredImuFactor recoveredFactor;
    slam::OdometryLink link;
};

} // namespace

FactorMerger::~FactorMerger() = default;

std::unique_ptr<FactorMerger> FactorMerger::build(const odometry::Parameters &parameters) {
    return std::make_unique<FactorMergerImpl>(parameters);
}

} // namespace aft::mapCullingHelpers
