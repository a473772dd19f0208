/*
 * Builds the map's pending key frame from one SLAM input and keeps the state that ties successive
 * key frames together. createKeyFrame drives the rest: it turns the newest trail pose into a map
 * pose, replaces that by the previous key frame's pose plus the VIO motion when a constraint can
 * be made, then adds cameras, rolling-shutter data and map points. Cameras must come before the
 * last two, which read them. Between calls the object remembers the last frame number, the pending
 * motion, the VIO-to-map correction and two track tables that mirror each other.
 */
#include "slam/mapping/key_frame_creator.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/mapping/map_point_creator.h"
#include "tracker/camera/camera.h"
#include "tracker/frame/frame.h"
#include "tracker/frame/frame_set.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"
#include "util/math/quaternion.h"

#include <absl/container/flat_hash_set.h>

#include <cmath>
#include <iostream>
#include <optional>
#include <stdexcept>

namespace slam {
namespace {

// The rotation of the shorter way between two quaternions, a fraction x of
// the way; nearly equal ones are blended linearly.
Eigen::Quaterniond blendRotation(const Eigen::Quaterniond &from, const Eigen::Quaterniond &to, double x) {
    // Components are passed as w, x, y, z on both sides. Eigen's four-argument constructor also
    // takes w first, although its coeffs() vector ends with w. Normalizing matters for the linear
    // blend, whose result is slightly shorter than a unit quaternion.
    const util::QuaternionWxyz q0(from.w(), from.x(), from.y(), from.z());
    const util::QuaternionWxyz q1(to.w(), to.x(), to.y(), to.z());
    const util::QuaternionWxyz q = util::slerp(q0, q1, x).normalized();
    return Eigen::Quaterniond(q(0), q(1), q(2), q(3));
}

class KeyFrameCreatorImpl : public KeyFrameCreator {
public:
    KeyFrameCreatorImpl(unsigned &nextMapPointId, const tracker::FrameSet &layout,
                        const odometry::Parameters &parameters, const Settings &settings,
                        DebugPublisher *debugPublisher)
        : settings(settings), slamParameters(parameters.slam), nextMapPointId(nextMapPointId) {
        if (!layout.usesAllFrames()) {
            mapPointCreator = MapPointCreator::build(nextMapPointId, layout, parameters, debugPublisher);
        }
    }

    void createKeyFrame(Map &map, const Slam::Input &input, bool notTracking) override {
        if (input.poseTrail.empty()) throw std::invalid_argument("Orvanta error: SLAM input without a pose trail");
        if (!input.frameSet) throw std::invalid_argument("Orvanta error: SLAM input without a frame set");
        const tracker::FrameSet &frameSet = *input.frameSet;

        // The first trail entry is the current frame. Its cameraPose leads from the world to the
        // camera, so the inverse is the camera's place in the world, which is the form key frames
        // store.
        const util::SE3d vioPose = util::SE3d::fromMatrix(input.poseTrail[0].cameraPose).inverse();
        // The input checks stand before this line, so a rejected input neither starts a key frame
        // nor uses up an id.
        KeyFrame &keyFrame = map.beginNewKeyFrame(nextKeyFrameId++);
        keyFrame.frameNumber = input.frameNumber;
        keyFrame.time = frameSet.time;
        keyFrame.previous = nullptr;
        keyFrame.odometryPose = vioPose;
        if (settings.absolutePosePrior && input.externalPose) {
            map.addKeyFramePrior(keyFrame.id) = KeyFramePrior::fromAbsolutePoseSample(*input.externalPose);
        }
        // The uncorrected pose is remembered because updateVioToMapCorrection works out the whole
        // correction from it. With the corrected pose stored here, the correction would be left
        // out of its own result.
        lastVioPose = vioPose;
        keyFrame.odometryPose = correction * vioPose;
        util::SE3d pose = keyFrame.odometryPose;
        if (!settings.mapless) map.addKeyFramePrior(keyFrame.id).kind = KeyFramePrior::ODOMETRY_POSE;

        std::optional<util::SE3d> relative;
        if (map.keyFrameCount() > 0 && !notTracking) {
            KeyFrame &previous = *map.keyFramesReversed().begin();
            keyFrame.previous = &previous;
            // On success this overwrites pose with a place relative to the previous key frame.
            // Otherwise pose stays the corrected VIO pose and relative stays empty.
            relative = addVioConstraint(map, input, previous, keyFrame, pose);
        }
        // Must follow addVioConstraint, which still searches the trail for the older number. It is
        // set while not tracking as well, so the next search looks for this frame.
        recordedPreviousFrameNumber = input.poseTrail[0].frameNumber;

        keyFrame.pose = pose;
        if (settings.planar) {
            keyFrame.pose = util::SE3d::fromTranslationQuaternion({pose.translation().x(), pose.translation().y(), 0.0},
                                                                  pose.rotation());
        }
        frameSet.getVioFrames(frames);
        addCameras(map);
        addRollingShutter(map, keyFrame.id, input);
        // Leaving here also skips the map point creator and the clean-up, so the track tables stay
        // as they were.
        if (!settings.vioTrackMapPoints) return;

        addTrackMapPoints(map, keyFrame, input, pose);
        // Runs after addTrackMapPoints, so the tables it is given already name the points placed
        // by track depth.
        if (mapPointCreator) {
            const tracker::Frame &first = *util::at(frames, 0);
            mapPointCreator->createMapPoints(map, keyFrame, notTracking ? nullptr : keyFrame.previous, frameSet,
                                             &input.tracks, map.camera(0), float(first.camera->focalLength()), 1,
                                             trackToMapPoint, mapPointToTrack, relative.value_or(util::SE3d()), false,
                                             false);
        }
        forgetUnobservedTracks();
    }

    void resetVioConstraint() override {
        // Until this is reset, a new constraint also contains the motion of those before it, since
        // addVioConstraint leaves its result pending.
        pendingMotion = util::SE3d();
        lastWeights.fill(0.0f);
    }

    void setNextKeyFrameId(int id) override {
        ORVANTA_ASSERT(id > 0, 110);
        // With 5 as the next id, 5 and 9 are accepted and 4 is not. Ids therefore only grow, and
        // none is handed out twice.
        ORVANTA_ASSERT(id >= nextKeyFrameId, 111);
        nextKeyFrameId = id;
    }

    void updateVioToMapCorrection(const util::SE3d &pose, bool immediate) override {
        const util::SE3d difference = pose * lastVioPose.inverse();
        // Only the yaw of the difference turns the target, so roll and pitch stay as VIO gave
        // them, while the position is taken from pose in full.
        const Eigen::Matrix3d yaw = util::extractYawRotation(difference.rotationMatrix());
        const Eigen::Quaterniond targetRotation(yaw * lastVioPose.rotationMatrix());
        const util::SE3d target =
            util::SE3d::fromTranslationQuaternion(pose.translation(), targetRotation.normalized());
        // With the last VIO position at x = 1, a pose at x = 1.5 and no yaw, this is a shift of
        // 0.5. Starting from no correction, a blend of 0.01 moves it by only 0.005 per update,
        // which spreads a jump over many key frames.
        util::SE3d next = target * lastVioPose.inverse();
        if (!immediate) {
            const double x = settings.correctionBlend;
            next = util::SE3d::fromTranslationQuaternion((1.0 - x) * correction.translation() + x * next.translation(),
                                                         blendRotation(correction.rotation(), next.rotation(), x));
        }
        correction = next;
    }

    const util::SE3d &vioToMapCorrection() const override { return correction; }

    bool falseQuery(int a, int b, int c) const override {
        return mapPointCreator ? mapPointCreator->falseQuery(a, b, c) : false;
    }

    int trackOfMapPoint(int mapPointId) const override {
        const auto it = mapPointToTrack.find(mapPointId);
        return it == mapPointToTrack.end() ? -1 : it->second;
    }

private:
    // Links the new key frame to the previous one by the VIO's motion since
    // the last key frame this creator made; places the new one by it.
    std::optional<util::SE3d> addVioConstraint(Map &map, const Slam::Input &input, const KeyFrame &previous,
                                               const KeyFrame &keyFrame, util::SE3d &pose) {
        const std::vector<Slam::Input::PoseTrailEntry> &trail = input.poseTrail;
        // Becomes the index of the last key frame's entry. An index of 3 means that entries 0, 1
        // and 2 are newer than that key frame.
        std::size_t r = 0;
        while (r < trail.size() && trail[r].frameNumber != recordedPreviousFrameNumber) ++r;
        // Returns before pose, pendingMotion or the map is touched, so the key frame keeps its
        // corrected VIO pose and gets no link.
        if (r == trail.size()) {
            std::cerr << "Orvanta WARN: missing key frame in pose trail, skipping VIO constraint\n";
            return std::nullopt;
        }
        // Leads from the previous camera to the current one. For a camera that moved from x = 0 to
        // x = 1 without turning, the translation is -1, and the inverse used for pose below puts
        // the new key frame 1 further along x.
        const util::SE3d relative = util::SE3d::fromMatrix(trail[0].cameraPose * trail[r].cameraPose.inverse());
        // The pending motion stands on the right because it is the earlier one and has to be
        // applied first.
        const util::SE3d motion = relative * pendingMotion;

        LinkWeights sums{};
        // Sums the entries newer than the previous key frame: for r = 3 these are 0, 1 and 2. With
        // r = 0 entry 0 is still read, so at least one entry counts.
        const std::size_t n = std::max<std::size_t>(r, 1);
        for (std::size_t e = 0; e < n; ++e) {
            const double *values = trail[e].linkUncertainty.data();
            for (std::size_t k = 0; k < sums.size(); ++k) sums[k] += float(values[k]);
        }
        pose = previous.pose * motion.inverse();
        pendingMotion = motion;
        lastWeights = sums;
        map.addOdometryLink(previous.id, keyFrame.id) = OdometryLink::fromRelativePose(motion, sums.data());
        // The caller gets the motion over the trail span only, whereas the link and pose above
        // also include what was pending.
        return relative;
    }

    void addCameras(Map &map) {
        if (frames.empty()) return;
        const Eigen::Matrix4d firstImuToCamera = util::at(frames, 0)->imuToCamera();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // A camera is added once per index and keeps the model and pose of the frame that
            // first brought it.
            if (map.hasCamera(int(i)) || !frames[i]) continue;
            Camera &camera = map.addCamera(int(i));
            camera.model = Camera::Model::build(slamParameters, frames[i]->camera);
            // Leads from the first camera to camera i. For the first camera the matrices cancel to
            // the identity, which makes it the origin of key-frame coordinates.
            camera.pose = util::SE3d::fromMatrix(frames[i]->imuToCamera() * firstImuToCamera.inverse());
        }
    }

    void addRollingShutter(Map &map, int keyFrameId, const Slam::Input &input) {
        // Both stay 0 when the rolling shutter is switched off, has no readout time or has no
        // camera model to go by. The motion record below is added in these cases too.
        float row = 0.0f, rowTime = 0.0f;
        const tracker::Frame &first = *util::at(frames, 0);
        const double readout = first.rollingShutter().shutterRollTimeSeconds;
        if (settings.rollingShutter && readout > 0.0 && map.hasCamera(0) && map.camera(0).model) {
            const int height = first.height();
            const Eigen::Vector2f rowAndFocal = map.camera(0).model->verticalFocalLength(first.width(), height);
            row = rowAndFocal.x();
            // Turns the readout time from pixel rows into focal-length units: 0.03 s over 600 rows
            // with a focal length of 400 gives 0.03 * 400 / 600 = 0.02 s. The height check avoids
            // a division by zero.
            rowTime = height > 0 ? float(readout * double(rowAndFocal.y()) / double(height)) : 0.0f;
        }
        RollingShutterMotion &motion = map.addRollingShutterMotion(keyFrameId);
        motion.motionA = input.cameraMotion.angularVelocity;
        motion.motionB = input.cameraMotion.velocity;
        motion.referenceRow = row;
        motion.rowTime = rowTime;
    }

    void addTrackMapPoints(Map &map, const KeyFrame &keyFrame, const Slam::Input &input, const util::SE3d &pose) {
        // Indexed like frames. addDescriptors reads it as well, so it has to be rebuilt before the
        // track loop.
        cameraToWorld.clear();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            cameraToWorld.push_back(pose * map.camera(int(i)).pose.inverse());
        }
        currentMapPoints.clear();
        // Slots belong to tracks by index, so a slot list of another length is ignored as a whole.
        const bool hasDescriptors = input.descriptorSlots.size() == input.tracks.size();
        for (std::size_t g = 0; g < input.tracks.size(); ++g) {
            const tracker::Feature &track = input.tracks[g];
            if (!track.isValidView(0)) continue;

            Observation observation;
            observation.depth = track.depth;
            std::optional<Eigen::Vector3d> worldPoint;
            for (int v = 0; v < 2; ++v) {
                if (v == 1 && !settings.stereoViews) break;
                if (!track.isValidView(v)) continue;
                const int k = track.frameIndex[v];
                const tracker::Frame &frame = *util::at(frames, std::size_t(k));
                const Camera &camera = map.camera(k);
                const Eigen::Vector2f pixel(track.point[v].x, track.point[v].y);
                Eigen::Vector2f undistorted;
                // A view that cannot be undistorted is left out alone; the track is dropped only
                // when no measurement remains.
                if (!camera.model || !camera.model->undistort(pixel, undistorted)) continue;
                observation.measurements.push_back({k, undistorted.x(), undistorted.y()});
                Eigen::Vector3d ray;
                if (v == 0 && track.depth > 0.0f && frame.camera &&
                    frame.camera->pixelToRay(pixel.cast<double>(), ray)) {
                    // Depth counts along the ray, not along the optical axis, hence the
                    // normalizing. The ray (3, 0, 4) has length 5, so a depth of 10 gives the
                    // camera point (6, 0, 8).
                    worldPoint = cameraToWorld[std::size_t(k)] * (ray.normalized() * double(track.depth));
                }
            }
            if (observation.measurements.empty()) continue;
            if (track.isValidView(0) && track.isValidView(1) && track.depth > 0.0f) {
                // Depth stands in for the second view when that view is not measured itself. Using
                // both would count the same stereo information twice.
                observation.useDepth = !settings.stereoViews;
            }

            int id = -1;
            const auto known = trackToMapPoint.find(track.id);
            if (known != trackToMapPoint.end()) {
                if (map.hasMapPoint(known->second)) {
                    id = known->second;
                } else {
                    // The point has left the map, so its reverse entry goes now. The forward entry
                    // is overwritten if a new point is made below; if not, forgetUnobservedTracks
                    // drops it.
                    mapPointToTrack.erase(known->second);
                }
            }
            if (id < 0) {
                // A new point needs a place; the id is taken only then.
                if (!worldPoint) continue;
                id = int(nextMapPointId++);
                map.addMapPoint(id).position = *worldPoint;
                trackToMapPoint[track.id] = id;
                mapPointToTrack[id] = track.id;
            }
            // When two tracks lead to the same map point, the first one supplies the key frame's
            // observation and the second is skipped.
            if (!currentMapPoints.insert(id).second) continue;

            observation.mapPointId = id;
            map.addObservation(keyFrame.id, id) = observation;
            if (hasDescriptors) addDescriptors(map, input, g, id);
        }
    }

    void addDescriptors(Map &map, const Slam::Input &input, std::size_t g, int id) const {
        const tracker::Feature &track = input.tracks[g];
        const DescriptorStore &store = input.descriptors;
        for (int v = 0; v < 2; ++v) {
            if (!track.isValidView(v)) continue;
            const std::int64_t slot = input.descriptorSlots[g][std::size_t(v)];
            if (slot < 0 || std::size_t(slot) >= store.size()) continue;
            const int k = track.frameIndex[v];
            const tracker::Frame &frame = *util::at(frames, std::size_t(k));
            const Eigen::Vector3d toPoint = map.mapPoint(id).position - cameraToWorld[std::size_t(k)].translation();
            const double distance = toPoint.norm();
            DescriptorObservationBase record = store.keyPoints[std::size_t(slot)];
            // A distance of 4 with a focal length of 400 and a stored value of 2 gives 4 / 800 =
            // 0.005, recorded as its natural logarithm, about -5.3. A stored value of 0 gives
            // infinity, or NaN at distance 0, and the check below turns both away.
            const double ratio = distance / (frame.camera->focalLength() * double(record.values[3]));
            // An unknown scale or a point at the camera leaves the record unknown.
            if (ratio > 0.0 && std::isfinite(ratio)) {
                const Eigen::Vector3d direction = toPoint / distance;
                record.values = {float(direction.x()), float(direction.y()), float(direction.z()), record.values[3],
                                 float(std::log(ratio))};
            } else {
                record.values = {0.0f, 0.0f, 0.0f, record.values[3], -1.0f};
            }
            map.addDescriptorObservation(id, record, store.descriptor(std::size_t(slot)), store.descriptorSize);
        }
    }

    void forgetUnobservedTracks() {
        for (auto it = trackToMapPoint.begin(); it != trackToMapPoint.end();) {
            if (currentMapPoints.contains(it->second)) {
                ++it;
                continue;
            }
            // The reverse entry goes first, while the iterator still gives the map point id.
            mapPointToTrack.erase(it->second);
            // Erasing by iterator returns nothing in this map type, so the iterator has to step on
            // before its element disappears. Iterators to other elements stay valid.
            trackToMapPoint.erase(it++);
        }
    }

    const Settings settings;
    const odometry::ParametersSlam slamParameters;
    unsigned &nextMapPointId;
    std::unique_ptr<MapPointCreator> mapPointCreator;
    int nextKeyFrameId = 1;
    int recordedPreviousFrameNumber = -1;
    util::SE3d pendingMotion;
    LinkWeights lastWeights{};
    util::SE3d correction;
    util::SE3d lastVioPose;
    // Each is the inverse of the other. Code that changes one must change both, or trackOfMapPoint
    // answers with a track that no longer follows the point.
    absl::flat_hash_map<int, int> trackToMapPoint, mapPointToTrack;
    absl::flat_hash_set<int> currentMapPoints;
    tracker::FrameSet::FrameList frames;
    std::vector<util::SE3d> cameraToWorld;
};

} // namespace

KeyFrameCreator::Settings KeyFrameCreator::Settings::from(const odometry::Parameters &parameters) {
    // The mapless, rollingShutter and vioTrackMapPoints settings are not read from the parameters
    // and keep their defaults; changing them takes the build overload with explicit settings.
    Settings settings;
    settings.absolutePosePrior = parameters.slam.useAbsolutePosePrior;
    settings.planar = parameters.slam.slamFixedHeight;
    settings.stereoViews = parameters.slam.triangulateAllViews;
    settings.correctionBlend = parameters.slam.keyFrameCreatorWeight;
    return settings;
}

KeyFrameCreator::~KeyFrameCreator() = default;

std::unique_ptr<KeyFrameCreator> KeyFrameCreator::build(unsigned &nextMapPointId, const tracker::FrameSet &layout,
                                                        const odometry::Parameters &parameters,
                                                        DebugPublisher *debugPublisher) {
    return build(nextMapPointId, layout, parameters, Settings::from(parameters), debugPublisher);
}

std::unique_ptr<KeyFrameCreator> KeyFrameCreator::build(unsigned &nextMapPointId, const tracker::FrameSet &layout,
                                                        const odometry::Parameters &parameters,
                                                        const Settings &settings, DebugPublisher *debugPublisher) {
    return std::make_unique<KeyFrameCreatorImpl>(nextMapPointId, layout, parameters, settings, debugPublisher);
}

} // namespace slam
