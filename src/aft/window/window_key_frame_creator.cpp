// Key frames of a sliding-window map: one per frame-carrying sample, linked
// to its predecessor by the IMU pre-integrated since then.

#include "aft/window/window_key_frame_creator.h"

#include "aft/imu/imu_pre_integrator.h"
#include "aft/window/gravity_aligned_pose.h"
#include "aft/window/key_frame_creator_settings.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/mapping/map_point_creator.h"
#include "slam/mapping/vio_map_point_creator.h"
#include "solver/records/noise_parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/frame/frame.h"
#include "tracker/frame/frame_set.h"
#include "util/base/error.h"

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace aft {
namespace {

// Periodic runs of the frame-set map-point creator; the first call fixes the
// period for the creator's lifetime.
struct MapPointCreation {
    // Set to at least 1 in createMapPoints, which keeps the modulo there from dividing by zero.
    std::int32_t period = 1;
    std::unique_ptr<slam::MapPointCreator> creator;
    // Key frame of the last run that was not skipped, the preferred reference for the next one; -1
    // before the first run.
    std::int32_t lastKeyFrameId = -1;
    std::int32_t callCount = 0;
};

// Samples arrive through addSample, which integrates up to each one and may open a pending key
// frame; completeKeyFrame then fills that key frame from the frame input. The integrator restarts
// from the map's state on the sample after a key frame, so whatever the optimisation changed in
// between is what the next link starts from.
class KeyFrameCreatorImpl final : public KeyFrameCreator {
public:
    KeyFrameCreatorImpl(unsigned &nextMapPointId, const odometry::Parameters &parameters,
                        slam::DebugPublisher *debugPublisher)
        : parameters(parameters), settings(KeyFrameCreatorSettings::fromParameters(parameters)),
          debugPublisher(debugPublisher), nextMapPointId(nextMapPointId) {
        // Stays null in visual-only mode, which is why addSample tests the pointer before each use
        // outside the branch for IMU key frames.
        if (!settings.visualOnly) preIntegrator = ImuPreIntegrator::build(solver::NoiseParameters(parameters));
        slam::VioMapPointCreator::Settings vioSettings = slam::VioMapPointCreator::Settings::from(parameters);
        vioSettings.createFromTracks = settings.vioMapPoints;
        vioMapPointCreator = slam::VioMapPointCreator::build(nextMapPointId, vioSettings);
    }

    bool addSample(slam::Map &map, const Sample &sample) override {
        // True only for the first sample after one that began a key frame. Later samples up to the
        // next key frame add to the same integration, so the restart must not be repeated for
        // them.
        const bool restart = keyFrameBegun;
        keyFrameBegun = false;
        // A frame's key frame holds the state at the frame's capture time, not
        // at the IMU sample the frame joined: integrating to the sample put
        // the two up to half a sample apart, and with frames falling between
        // samples the window lost a mono walk's scale.
        const double end = sample.hasFrame && std::isfinite(sample.frameTime) ? sample.frameTime : sample.time;
        // The subtraction is done in double and only the difference is rounded to float; rounding
        // large time stamps first would lose the short step between samples.
        const double dt = static_cast<float>(end - lastSampleTime);
        // Holds the time integrated up to, not the sample's own time, so steps neither overlap nor
        // leave a gap. With samples at 1.000, 1.005 and 1.010 and a frame captured at 1.003 on the
        // second, the steps are 0.003 and then 0.007.
        lastSampleTime = end;

        const std::array<float, 6> reading = {sample.gyroscope.x(),     sample.gyroscope.y(),
                                              sample.gyroscope.z(),     sample.accelerometer.x(),
                                              sample.accelerometer.y(), sample.accelerometer.z()};
        // Before the first key frame a sample only gives the reading the
        // first link's first step starts from.
        if (preIntegrator && previousKeyFrameId < 0) preIntegrator->setLastReading(reading);
        if (preIntegrator && previousKeyFrameId >= 0) {
            if (restart) {
                // From the state the session's optimisation has left.
                const slam::KeyFrame &previous = map.keyFrame(previousKeyFrameId, true);
                const slam::SpeedAndBias &speedAndBias = map.speedAndBias(previousKeyFrameId);
                const std::array<double, 9> block = toArray(speedAndBias);
                preIntegrator->reset(previous.pose, block.data());
            }
            preIntegrator->integrate(dt, reading);
            // Without integrated data there is nothing to build a link from, so even a sample with
            // a frame begins no key frame here. The restart has already been done, and the next
            // sample continues from it.
            if (!preIntegrator->hasData()) return false;
        }
        if (!sample.hasFrame) return false;

        const int id = static_cast<int>(nextKeyFrameId++);
        // Set only past the early returns, so a sample that began nothing does not make the next
        // one restart the integration.
        keyFrameBegun = true;
        slam::KeyFrame &keyFrame = map.beginNewKeyFrame(id);
        keyFrame.time = sample.time;
        // A starting value: it survives only for the first visual-only key frame. Otherwise the
        // predecessor's pose, the integrated pose or the gravity-aligned pose replaces it below.
        keyFrame.pose =
            util::SE3d::fromTranslationQuaternion(sample.referencePosition, sample.referenceOrientation.cast<double>());
        keyFrame.odometryPose = keyFrame.pose;
        // Stands for no frame yet; completeKeyFrame sets the real number.
        keyFrame.frameNumber = -1;
        keyFrame.previous = map.findKeyFrame(previousKeyFrameId, false);

        if (settings.visualOnly) {
            if (keyFrame.previous) keyFrame.pose = keyFrame.previous->pose;
        } else {
            slam::SpeedAndBias &speedAndBias = map.addSpeedAndBias(id);
            speedAndBias = slam::SpeedAndBias();
            if (keyFrame.previous) {
                slam::OdometryLink link;
                // The link carries the integration from the predecessor to this key frame, and the
                // same integration supplies the starting pose, velocity and biases, so the new
                // state begins in agreement with its link.
                link.kind = slam::OdometryLink::RECOVERED_IMU_FACTOR;
                preIntegrator->writeRecoveredImuFactor(link.recoveredImuFactor);
                map.addOdometryLink(keyFrame.previous->id, id) = link;
                std::array<double, 9> block{};
                preIntegrator->currentState(keyFrame.pose, block.data());
                speedAndBias = fromArray(block);
            } else {
                keyFrame.pose =
                    gravityAlignedPose(sample.referencePosition, sample.referenceOrientation, sample.accelerometer);
                // The first key frame has no IMU link to a predecessor, so a prior is what
                // constrains its velocity and biases.
                map.addKeyFramePrior(id).kind = slam::KeyFramePrior::VELOCITY_AND_BIAS;
            }
        }
        // Taken once every branch has settled the pose, so it records the pose the key frame began
        // with.
        keyFrame.odometryPose = keyFrame.pose;
        previousKeyFrameId = id;
        return true;
    }

    void completeKeyFrame(slam::Map &map, const slam::FrameInput &frame) override {
        slam::KeyFrame *keyFrame = map.newKeyFrame();
        if (!keyFrame) util::throwError("The sliding-window key-frame creator has no key frame to complete.");
        if (!frame.frameSet) util::throwError("The sliding-window key-frame creator needs the frame set of a step.");
        const tracker::FrameSet &frameSet = *frame.frameSet;
        keyFrame->frameNumber = frame.frameNumber;
        // Replaces the sample time set by addSample with the time of the frame set.
        keyFrame->time = frameSet.time;
        // In visual-only mode addSample adds no speed-and-bias block, so there is no velocity for
        // this prior to act on.
        if (settings.stillScenePrior && frame.stationary && !settings.visualOnly) {
            map.addKeyFramePrior(keyFrame->id).kind = slam::KeyFramePrior::VELOCITY;
        }
        // Fills the member list that addMissingCameras and createMapPoints read, so it has to come
        // before both.
        frameSet.getVioFrames(vioFrames);
        addMissingCameras(map, vioFrames.size());
        // The key frame's own feature store, filled afresh by the map-point
        // creators below (the SLAM side reads its track links).
        slam::FrameKeyPoints &features = map.addFrameKeyPoints(keyFrame->id);
        features = slam::FrameKeyPoints();
        // The cameras and the empty feature store are in place even when no points are made from
        // tracks.
        if (!settings.vioMapPoints) return;

        vioTracks.tracks = frame.tracks;
        vioTracks.descriptors = frame.descriptors;
        vioTracks.descriptorSlots = frame.descriptorSlots;
        vioTracks.frameNumber = frame.frameNumber;
        vioMapPointCreator->createVioMapPoints(map, *keyFrame, trackToMapPoint, mapPointToTrack, features.useLinks(),
                                               vioFrames, vioTracks);
        // The frame-set creator runs as a second source of points, after the track creator and on
        // the same two tables, and only on the calls its period lets through.
        if (!frameSet.usesAllFrames()) {
            createMapPoints(map, *keyFrame, frameSet, &frame.tracks, settings.mapPointPeriod);
        }
    }

    bool createSlamMapPoints(slam::Map &map, const tracker::FrameSet &frameSet) override {
        frameSet.getVioFrames(vioFrames);
        // A non-zero count rebuilds the cameras from the current frames, so changed calibration
        // reaches the map; at most that many are put back. With zero the map's cameras are left
        // alone. This happens even if the map has no key frame yet.
        if (settings.cameraRefreshCount != 0) {
            map.clearCameras();
            addMissingCameras(map, std::min<std::size_t>(settings.cameraRefreshCount, vioFrames.size()));
        }
        if (map.keyFrameCount() == 0) return false;
        slam::KeyFrame &newest = *map.keyFramesReversed().begin();
        // No tracks are passed, and a period of 1 lets every call through if this call is the one
        // that sets up the creator.
        return createMapPoints(map, newest, frameSet, nullptr, 1);
    }

    bool isDebugMapPoint(int) const override { return false; }

    int trackIdOfMapPoint(int mapPointId) const override {
        const auto found = mapPointToTrack.find(mapPointId);
        return found == mapPointToTrack.end() ? -1 : found->second;
    }

private:
    // The order is velocity, gyroscope bias, accelerometer bias, three values each. The integrator
    // reads and writes this layout, so fromArray has to change together with it.
    static std::array<double, 9> toArray(const slam::SpeedAndBias &block) {
        std::array<double, 9> values{};
        Eigen::Map<Eigen::Vector3d>(values.data()) = block.velocity;
        Eigen::Map<Eigen::Vector3d>(values.data() + 3) = block.gyroscopeBias;
        Eigen::Map<Eigen::Vector3d>(values.data() + 6) = block.accelerometerBias;
        return values;
    }

    static slam::SpeedAndBias fromArray(const std::array<double, 9> &values) {
        slam::SpeedAndBias block;
        block.velocity = Eigen::Map<const Eigen::Vector3d>(values.data());
        block.gyroscopeBias = Eigen::Map<const Eigen::Vector3d>(values.data() + 3);
        block.accelerometerBias = Eigen::Map<const Eigen::Vector3d>(values.data() + 6);
        return block;
    }

    // Cameras already in the map keep their model and pose.
    void addMissingCameras(slam::Map &map, std::size_t count) {
        // The index in the frame list is the camera id, so a null entry leaves its id without a
        // camera instead of shifting the later ones.
        for (std::size_t i = 0; i < count; ++i) {
            const int id = static_cast<int>(i);
            if (map.hasCamera(id) || !vioFrames[i]) continue;
            slam::Camera &camera = map.addCamera(id);
            camera.model = slam::Camera::Model::build(parameters.slam, vioFrames[i]->camera);
            camera.pose = util::SE3d::fromMatrix(vioFrames[i]->imuToCamera());
        }
    }

    bool createMapPoints(slam::Map &map, slam::KeyFrame &keyFrame, const tracker::FrameSet &frameSet,
                         const std::vector<tracker::Feature> *tracks, std::int32_t period) {
        // Built on first use because the creator needs a frame set, which the constructor does not
        // have.
        if (!creation) {
            creation = std::make_unique<MapPointCreation>();
            creation->period = std::max<std::int32_t>(period, 1);
            creation->creator = slam::MapPointCreator::build(nextMapPointId, frameSet, parameters, debugPublisher);
        }
        // Counts skipped calls too, and starts at 0 so that the first call runs: with a period of
        // 3, calls 0, 3 and 6 make points.
        const std::int32_t call = creation->callCount++;
        if (call % creation->period != 0) return false;

        const slam::KeyFrame *reference = map.findKeyFrame(creation->lastKeyFrameId, false);
        // Used on the first run, or when the last run's key frame is no longer in the map. If
        // there is no predecessor either, the reference stays null and the relative pose is the
        // identity.
        if (!reference) reference = keyFrame.previous;
        const util::SE3d referenceToCurrent = reference ? keyFrame.pose.inverse() * reference->pose : util::SE3d();
        if (vioFrames.empty() || !vioFrames[0] || !map.hasCamera(0)) {
            util::throwError("The sliding-window key-frame creator got a frame set without a VIO camera.");
        }
        const float focalLength = static_cast<float>(vioFrames[0]->camera->focalLength());
        const int created = creation->creator->createMapPoints(map, keyFrame, reference, frameSet, tracks,
                                                               map.camera(0), focalLength, 1, trackToMapPoint,
                                                               mapPointToTrack, referenceToCurrent, true, true);
        // Updated even when the run made no points, but not by skipped calls, so the reference
        // normally lies one period back.
        creation->lastKeyFrameId = keyFrame.id;
        return created != 0;
    }

    const odometry::Parameters parameters;
    const KeyFrameCreatorSettings settings;
    std::unique_ptr<ImuPreIntegrator> preIntegrator;
    std::unique_ptr<slam::VioMapPointCreator> vioMapPointCreator;
    std::unique_ptr<MapPointCreation> creation;
    slam::DebugPublisher *debugPublisher;
    // A reference to the owner's counter, which must outlive this object; both map-point creators
    // draw from it, so their ids do not collide.
    unsigned &nextMapPointId;
    std::uint32_t nextKeyFrameId = 1;
    // Start of the next IMU link; -1 until the first key frame, and no sample is integrated before
    // then.
    std::int32_t previousKeyFrameId = -1;
    double lastSampleTime = 0.0;
    bool keyFrameBegun = false;
    // Kept across key frames for the map-point creators: track to map point,
    // map point to track.
    absl::flat_hash_map<int, int> trackToMapPoint;
    absl::flat_hash_map<int, int> mapPointToTrack;
    slam::VioTracks vioTracks;
    // Scratch list refilled by each public method that needs it; the private helpers rely on their
    // caller having done so.
    tracker::FrameSet::FrameList vioFrames;
};

} // namespace

std::unique_ptr<KeyFrameCreator> KeyFrameCreator::build(unsigned &nextMapPointId,
                                                        const odometry::Parameters &parameters, bool,
                                                        slam::DebugPublisher *debugPublisher) {
    // The side flag is ignored: the two sides differ only through the parameters and the counter
    // they pass in.
    return std::make_unique<KeyFrameCreatorImpl>(nextMapPointId, parameters, debugPublisher);
}

} // namespace aft
