#include "odometry/init/ekf_init.h"

#include "odometry/filter/ekf.h"
#include "odometry/records/pose_trail_tracks.h"
#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/consensus/find_pose.h"
#include "tracker/frame/frame.h"
#include "util/base/error.h"
#include "util/math/pose_math.h"
#include "util/math/quaternion.h"

#include <cstdint>
#include <unordered_map>

namespace odometry {

EkfInit::~EkfInit() = default;

namespace {

constexpr std::size_t MIN_REFERENCE_POINTS = 20;
constexpr std::size_t MIN_CORRESPONDENCES = 3;
constexpr int CURRENT_POSE = -1;

// World-to-camera from a filter pose (world-to-IMU orientation) and the
// IMU-to-camera transform.
Eigen::Matrix4d worldToCamera(const Eigen::Vector3d &p, const util::QuaternionWxyz &q,
                              const Eigen::Matrix4d &imuToCamera) {
    return util::invertTransform(util::composePoseMatrix(p, q, imuToCamera));
}

// The track's stereo point (camera coordinates) when the newest entry holds
// one for camera 0.
bool newestStereoPoint(const PoseTrailTracks &tracks, int trackId, Eigen::Vector3d &point) {
    int index = -1, camera = -1;
    return tracks.findTrackDepth(trackId, index, camera, point, 0, 1) && index == 0 && camera == 0;
}

// The pixel of the track's most recent observation when it is in the newest
// entry and from camera 0.
bool newestObservation(const PoseTrailTracks &tracks, int trackId, Eigen::Vector2d &pixel) {
    Eigen::Vector2f found;
    int index = -1, camera = -1;
    if (!tracks.findRecentObservation(trackId, found, index, camera) || index != 0 || camera != 0) return false;
    pixel = found.cast<double>();
    return true;
}

class EkfInitImplementation final : public EkfInit {
public:
    explicit EkfInitImplementation(const Parameters &parameters)
        : poseFinder(util::FindPose::create(parameters, parameters.core.ekfInitMinInliers, false)),
          updateVariance(parameters.core.ekfInitPoseVariance), relativeUpdate(parameters.core.ekfInitRelativeUpdate),
          requiredUpdates(parameters.core.cameraTrailLength / 2), maxIdleFrames(parameters.core.ekfInitMaxIdleFrames) {}

    void connectDebugAPI(DebugAPI *api) override { debugApi = api; }

    bool isDone() const override { return disabled || successCount >= requiredUpdates; }

    bool process(EKF &ekf, const PoseTrailTracks &tracks, const tracker::Camera &camera,
                 const std::vector<tracker::Feature> &features, const FrameInput &frame) override {
        if (firstCall) {
            firstCall = false;
            if (!frame.hasOverlappingFrames) {
                disabled = true;
                return true;
            }
        }
        bool updated = false;
        if (!referenced)
            chooseReference(ekf, tracks, features, frame);
        else
            updated = measure(ekf, tracks, camera, features, frame);
        countIdleFrame(updated);
        return updated;
    }

private:
    // The back end holds its visual update back until this is done, so a rig
    // whose stereo pairs never match (very different lenses, nothing near
    // enough) must not keep it from ever updating.
    void countIdleFrame(bool updated) {
        idleFrames = updated ? 0 : idleFrames + 1;
        if (maxIdleFrames == 0 || idleFrames < maxIdleFrames) return;
        disabled = true;
        util::warn("Stereo initialisation found no pose in %u frames in a row; the visual update takes over.",
                   maxIdleFrames);
    }

    void chooseReference(const EKF &ekf, const PoseTrailTracks &tracks, const std::vector<tracker::Feature> &features,
                         const FrameInput &frame) {
        referencePose = util::composePoseMatrix(ekf.position(), ekf.orientation(), frame.imuToCamera);
        referencePoints.clear();
        Eigen::Vector3d point;
        for (const tracker::Feature &feature : features) {
            if (!newestStereoPoint(tracks, feature.id, point)) continue;
            referencePoints[feature.id] = (referencePose * point.homogeneous()).head<3>();
        }
        if (referencePoints.size() >= MIN_REFERENCE_POINTS) {
            referenceFrameNumber = frame.frameNumber;
            referenced = true;
        }
    }

    bool measure(EKF &ekf, const PoseTrailTracks &tracks, const tracker::Camera &camera,
                 const std::vector<tracker::Feature> &features, const FrameInput &frame) {
        matches.clear();
        stereoPoints.clear();
        Eigen::Vector2d pixel, normalized;
        Eigen::Vector3d point;
        for (const tracker::Feature &feature : features) {
            const auto reference = referencePoints.find(feature.id);
            if (reference == referencePoints.end()) continue;
            if (!newestObservation(tracks, feature.id, pixel) || !camera.pixelToNormalized(pixel, normalized)) continue;
            if (!newestStereoPoint(tracks, feature.id, point)) continue;
            matches.push_back({normalized, reference->second});
            stereoPoints.push_back(point);
        }
        if (matches.size() < MIN_CORRESPONDENCES) {
            // The reference is hardly seen any more: start over from a new one.
            referenced = false;
            successCount = 0;
            return false;
        }
        const Eigen::Matrix4d guess = worldToCamera(ekf.position(), ekf.orientation(), frame.imuToCamera);
        if (!poseFinder->find(matches, stereoPoints, guess, found, consensus::RANSAC)) return false;

        const int entry = tracks.indexOfFrame(referenceFrameNumber);
        // Entry 0 is the newest frame, whose pose is still the current one: no
        // trail pose to be relative to.
        if (entry == -1 || (relativeUpdate && entry == 0)) {
            referenced = false;
            return false;
        }
        // The reference camera as the filter places it now, so the measured
        // pose moves with any correction the filter made to that pose since.
        const Eigen::Matrix4d referenceNow =
            worldToCamera(ekf.posePosition(entry - 1), ekf.poseOrientation(entry - 1), frame.imuToCamera);
        const Eigen::Matrix4d measured = found.pose * referencePose * referenceNow;

        const Eigen::Matrix4d imuToWorld = util::invertTransform(measured) * frame.imuToCamera;
        const Eigen::Vector3d position = imuToWorld.topRightCorner<3, 1>();
        const Eigen::Matrix3d worldToImu = imuToWorld.topLeftCorner<3, 3>().transpose();
        const Eigen::Vector4d orientation = util::rotationMatrixToQuaternion(worldToImu);
        if (relativeUpdate)
            updateRelativeToReference(ekf, entry - 1, position, orientation);
        else {
            ekf.isotropicPositionUpdate(position, updateVariance, CURRENT_POSE);
            ekf.orientationUpdate(orientation, updateVariance, CURRENT_POSE);
        }
        ++successCount;
        return true;
    }

    // The pose finder measures the camera against the reference camera only:
    // the update constrains the difference between the current pose and the
    // reference's trail pose, so that whatever the filter does not know about
    // the reference pose (its tilt from the first accelerometer samples, say)
    // stays unknown for the current pose too, instead of being fixed to
    // updateVariance.
    void updateRelativeToReference(EKF &ekf, int referencePose, const Eigen::Vector3d &position,
                                   const Eigen::Vector4d &orientation) {
        relativePoses.clear();
        relativePoses.push_back({ekf.posePosition(referencePose), ekf.poseOrientation(referencePose), referencePose});
        relativePoses.push_back({position, orientation, CURRENT_POSE});
        ekf.relativeTrailPoseUpdate(relativePoses, updateVariance, true);
    }

    std::unique_ptr<util::FindPose> poseFinder;
    const double updateVariance;
    const bool relativeUpdate;
    const int requiredUpdates;
    const std::uint32_t maxIdleFrames;
    std::uint32_t idleFrames = 0;
    DebugAPI *debugApi = nullptr;
    bool referenced = false;
    bool firstCall = true;
    bool disabled = false;
    int referenceFrameNumber = -1;
    Eigen::Matrix4d referencePose = Eigen::Matrix4d::Identity(); // camera to world at the reference
    int successCount = 0;
    std::unordered_map<int, Eigen::Vector3d> referencePoints; // world
    std::vector<consensus::FeatureCorrespondence2D3D> matches;
    std::vector<Eigen::Vector3d> stereoPoints; // camera, one per match
    std::vector<EKF::PoseMeasurement> relativePoses; // the reference, then the current pose
    util::FindPose::Result found;
};

} // namespace

EkfInit::FrameInput EkfInit::frameInput(const tracker::FrameSet &frameSet,
                                        const tracker::FrameSet::FrameList &vioFrames) {
    if (vioFrames.empty() || !vioFrames.front()) util::throwError("The first VIO frame is missing.");
    FrameInput input;
    // The track store knows frames by the synchroniser's running count, which
    // parts from the caller's numbers once frames are skipped or dropped.
    input.frameNumber = frameSet.sequenceIndex;
    input.imuToCamera = vioFrames.front()->imuToCamera();
    std::vector<tracker::FramePairOverlap> pairs;
    frameSet.getOverlappingFramePairs(vioFrames, pairs);
    input.hasOverlappingFrames = !pairs.empty();
    return input;
}

std::unique_ptr<EkfInit> EkfInit::build(const Parameters &parameters) {
    if (!parameters.core.useEkfInit || !parameters.core.useStereoTriangulation) return nullptr;
    if (!parameters.tracker.useStereo) util::throwError("EkfInit requires -useStereo.");
    return std::make_unique<EkfInitImplementation>(parameters);
}

} // namespace odometry
