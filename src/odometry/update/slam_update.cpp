/*
 * Feeds a SLAM result back into the filter in one of several modes. slamUpdate picks the mode: it
 * resets the filter's own points, uses map points as visual measurements, or hands over a list of
 * trail poses. The point path writes observations, measurements and the Jacobian into the shared
 * work area for one point at a time, gates them and applies them before the next point starts.
 * When no point gets through, one linked trail pose is re-anchored to its key frame instead. The
 * pose path converts world-to-camera matrices into IMU poses and makes one update from the whole
 * list.
 */
#include "odometry/update/visual_update_implementation.h"

#include "odometry/filter/ekf.h"
#include "odometry/records/output.h"
#include "odometry/update/projection_jacobian.h"
#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/frame/frame.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"
#include "util/math/pose_math.h"
#include "util/math/quaternion.h"

#include <Eigen/Geometry>

#include <algorithm>

namespace odometry {
namespace {

// The transpose turns the IMU-to-world rotation into world-to-IMU. The components are copied one
// by one because the filter's vector has w first, while Eigen stores w last.
Eigen::Vector4d quaternionOfWorldToImu(const Eigen::Matrix3d &imuToWorld) {
    const Eigen::Quaterniond q(Eigen::Matrix3d(imuToWorld.transpose()));
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// IMU pose (position, world-to-IMU quaternion) of a camera given its
// world-to-camera matrix and the IMU-to-camera transform. The coordinate
// transformer's imuPoseOfCamera composes the transforms in another order,
// which rounds differently; the SLAM updates keep this order.
void imuPoseOfSlamCamera(const Eigen::Matrix4d &worldToCamera, const Eigen::Matrix4d &imuToCamera,
                         Eigen::Vector3d &position, Eigen::Vector4d &orientation) {
    // Camera-to-world times IMU-to-camera is IMU-to-world, so its translation column is the IMU's
    // position in the world.
    const Eigen::Matrix4d imuToWorld = util::invertTransform(worldToCamera) * imuToCamera;
    position = imuToWorld.block<3, 1>(0, 3);
    orientation = quaternionOfWorldToImu(imuToWorld.topLeftCorner<3, 3>());
}

const tracker::Frame &firstFrame(const CameraFrameList &frames) {
    const tracker::Frame *frame = util::at(frames, 0);
    if (!frame || !frame->camera) throw std::out_of_range("invalid vector subscript");
    return *frame;
}

// Mode 1: the point as seen from every linked key frame's pose. False when
// it is behind one of them, which would give a mirrored measurement.
bool keyFrameMeasurements(VisualUpdateWorkArea &work, const SlamTrackPoint &point, const SlamCorrection &correction,
                          const SlamKeyFrameLinks &links) {
    // Sized for every link up front. After an early stop the tail of z and the observation list
    // are incomplete, so the caller must drop the point on false.
    util::ScratchMatrix::VectorView z = work.z.vector(2 * Eigen::Index(links.size()));
    bool inFront = true;
    for (std::size_t i = 0; i < links.size() && inFront; ++i) {
        const Eigen::Matrix4d &pose = util::at(correction.keyFrames, std::size_t(links[i].second)).worldToCamera;
        const Eigen::Vector4d c = pose * point.position.homogeneous();
        const Eigen::Vector3d p = c.head<3>() / c.w();
        // A depth of zero or NaN fails this test too, so the quotient on the next line is never
        // used as a measurement then.
        inFront = p.z() > 0.0;
        z.segment<2>(2 * Eigen::Index(i)) = p.head<2>() / p.z();
        work.observations.push_back({links[i].first, 0});
        work.imageVelocities.push_back(Eigen::Vector2d::Zero());
    }
    return inFront;
}

// Mode 2: the point's own key points in the linked key frames.
void keyPointMeasurements(VisualUpdateWorkArea &work, const SlamTrackPoint &point, const SlamCorrection &correction,
                          const SlamKeyFrameLinks &links) {
    // The number of matching key frames is known only after the loop, so the key points are
    // gathered here first and z is sized from them. Needs linkOfKeyFrame filled from the same
    // links.
    work.viewPoints.clear();
    for (const auto &[keyFrame, keyPoint] : point.observations) {
        const auto link = work.linkOfKeyFrame.find(keyFrame);
        // A key frame without a link has no trail pose to measure, so its key point is skipped.
        if (link == work.linkOfKeyFrame.end()) continue;
        const Eigen::Vector2f &k =
            util::at(util::at(correction.keyFrames, std::size_t(keyFrame)).keyPoints, std::size_t(keyPoint));
        work.observations.push_back({links[link->second].first, 0});
        work.viewPoints.push_back(k.cast<double>());
        work.imageVelocities.push_back(Eigen::Vector2d::Zero());
    }
    util::ScratchMatrix::VectorView z = work.z.vector(2 * Eigen::Index(work.viewPoints.size()));
    for (std::size_t i = 0; i < work.viewPoints.size(); ++i) z.segment<2>(2 * Eigen::Index(i)) = work.viewPoints[i];
}

// Projects the fixed map point into the observing trail poses, gates and
// applies it. True when applied.
bool applyMapPoint(EKF &ekf, const CameraFrameList &frames, VisualUpdateWorkArea &work, const Eigen::Vector3d &position,
                   double gateNoise, double updateNoise) {
    // Collected anew for every point, because the update of the previous point has already moved
    // the trail poses.
    collectCameraPoses(ekf, frames, work.observations, work.cameraPoses);
    work.point.position = position;
    // The point is no part of the state: with empty derivative lists, no landmark column and no
    // time shift, only the observing poses get columns. H is therefore compact and may be narrower
    // than the state.
    const ProjectionJacobianInput input{
        work.point, work.imageVelocities, work.cameraPoses, work.observations, ekf.stateSize(), true, -1, false};
    if (computeProjectionJacobian(input, work.H, work.h, ekf.stateIndex()) != PROJECTION_VALID) return false;
    const util::ScratchMatrix::View H = work.H.view();
    const util::ScratchMatrix::VectorView h = work.h.vector(), z = work.z.vector();
    // The gate and the update use separate noise values. A point that is not finite or fails the
    // gate leaves the filter untouched.
    if (!(z - h).allFinite() || ekf.measurementTest(H, h, z, gateNoise, -1.0) != 0) return false;
    ekf.measurementUpdate(H, h, z, updateNoise);
    return true;
}

// The links the pose-list update uses: every one, or with mode 6 only a
// leading run of links to key frames 0 and 1.
void poseListLinks(const SlamKeyFrameLinks &links, int mode, std::vector<std::int64_t> &keyFrames,
                   std::vector<int> &trailIndices) {
    for (std::size_t i = 0; i < links.size(); ++i) {
        // Links to key frames 0, 1, 2 keep the first two; links to 0, 2 keep only the first, which
        // is too short a list for the pose update.
        if (mode == 6 && (links[i].second != std::int64_t(i) || i >= 2)) break;
        keyFrames.push_back(links[i].second);
        // Pose numbers in the links run one ahead of trail indices: number 3 is trail pose 2.
        trailIndices.push_back(links[i].first - 1);
    }
}

// The IMU poses SLAM gives the linked trail poses, oldest first. With
// `secondCamera` the newest keeps the filter's pose and the others follow
// from it by SLAM's relative poses.
std::vector<EKF::PoseMeasurement> slamTrailPoses(const EKF &ekf, const SlamCorrection &correction,
                                                 const std::vector<std::int64_t> &keyFrames,
                                                 const std::vector<int> &trailIndices,
                                                 const Eigen::Matrix4d &imuToCamera, bool secondCamera) {
    std::vector<EKF::PoseMeasurement> poses;
    // Needs at least one key frame, or the subtraction wraps around; slamPoseListUpdate returns
    // early below two. The last link is taken as the newest.
    const std::size_t last = keyFrames.size() - 1;
    const Eigen::Matrix4d &lastSlam = util::at(correction.keyFrames, std::size_t(keyFrames[last])).worldToCamera;
    Eigen::Matrix4d anchor;
    EKF::PoseMeasurement lastPose;
    lastPose.poseIndex = trailIndices[last];
    if (secondCamera) {
        lastPose.position = ekf.posePosition(trailIndices[last]);
        lastPose.orientation = ekf.poseOrientation(trailIndices[last]);
        // The filter's own world-to-camera matrix for the newest pose, which takes the place of
        // SLAM's as the reference.
        anchor = imuToCamera * util::invertTransform(poseToMatrix(lastPose.position, lastPose.orientation));
    } else {
        anchor = lastSlam;
        imuPoseOfSlamCamera(anchor, imuToCamera, lastPose.position, lastPose.orientation);
    }
    poses.push_back(lastPose);
    // Runs from last - 1 down to 0, so with three poses k is 1, then 0. Inserting at the front
    // brings the list back into link order.
    for (std::size_t k = last; k-- > 0;) {
        const Eigen::Matrix4d &m = util::at(correction.keyFrames, std::size_t(keyFrames[k])).worldToCamera;
        // m times the inverse of lastSlam leads from the newest camera to camera k, so SLAM's
        // world frame cancels out and the result lies in the filter's.
        const Eigen::Matrix4d a = secondCamera ? Eigen::Matrix4d(m * util::invertTransform(lastSlam) * anchor) : m;
        EKF::PoseMeasurement pose;
        pose.poseIndex = trailIndices[k];
        imuPoseOfSlamCamera(a, imuToCamera, pose.position, pose.orientation);
        poses.insert(poses.begin(), pose);
    }
    return poses;
}

} // namespace

void VisualUpdateImplementation::slamUpdate(EKF &ekf, PoseTrailTracks &trackStore, const CameraFrameList &frames,
                                            const SlamCorrection &correction, const SlamKeyFrameLinks &links) {
    if (!correction.valid) return;
    // Modes other than 1, 2, 4, 5 and 6 leave the filter as it is.
    const int mode = parameters.slam.slamVioUpdateMode;
    // Checked before anything changes the filter.
    if ((mode == 1 || mode == 2) && parameters.slam.slamVioUpdateMaxTracks < 1) util::throwInternalError(1167);

    if (mode == 4) {
        for (const SlamTrackPoint &point : correction.points) {
            if (point.trackId < 0) continue;
            const int slot = trackStore.assignSlot(point.trackId);
            // Ends the loop rather than skipping the point: points reset so far stay reset, later
            // ones are not tried.
            if (slot == -1) break;
            ekf.resetPoint(slot, point.position);
        }
    } else if (mode == 1 || mode == 2) {
        // The fallback depends on applied points, not offered ones: if the gate rejects them all,
        // the pose is still re-anchored, using the first link alone.
        if (slamPointUpdates(ekf, frames, correction, links, mode) == 0) {
            const auto &[poseNumber, keyFrame] = util::at(links, 0);
            const Eigen::Matrix4d &worldToCamera = util::at(correction.keyFrames, std::size_t(keyFrame)).worldToCamera;
            Eigen::Vector3d position;
            Eigen::Vector4d orientation;
            imuPoseOfSlamCamera(worldToCamera, firstFrame(frames).imuToCamera(), position, orientation);
            const Eigen::Vector4d aligned = util::yawAlignedRotation(orientation, ekf.poseOrientation(poseNumber - 1));
            ekf.reanchorPose(position, aligned, poseNumber - 1);
        }
    } else if (mode == 5 || mode == 6) {
        slamPoseListUpdate(ekf, frames, correction, links, mode);
    }
}

int VisualUpdateImplementation::slamPointUpdates(EKF &ekf, const CameraFrameList &frames,
                                                 const SlamCorrection &correction, const SlamKeyFrameLinks &links,
                                                 int mode) {
    const auto &slam = parameters.slam;
    const double f = firstFrame(frames).camera->focalLength();
    // Measurements are in normalized image units, so pixel noise is divided by the focal length: 2
    // pixels at a focal length of 500 become 0.004.
    const double gateNoise = double(slam.slamVioUpdateScale) / f;
    // A map's key point is found by the same tracker as the filter's own
    // features: weighed surer than those, every SLAM result pulled the pose
    // onto its few points' noise and the outputs stepped by centimetres.
    const double updateNoise =
        std::max(double(slam.slamVioUpdateFallbackScale), parameters.core.visualUpdateBatchNoisePixels) / f;
    work.imageVelocities.clear();
    if (mode == 2) {
        work.linkOfKeyFrame.clear();
        // Maps a key frame to its index in links, not to its pose number. If two links name one
        // key frame, the later one wins.
        for (std::size_t i = 0; i < links.size(); ++i) work.linkOfKeyFrame[links[i].second] = i;
    }
    // A copy, since the shuffle reorders it and the correction is read only. The order matters: it
    // decides which points are used before the track limit ends the loop, and each update changes
    // the state the next point is tested against.
    work.slamPoints = correction.points;
    shuffleWithGenerator(work.slamPoints, generator);
    // The work area's point is shared, and entries left in these lists would make the Jacobian
    // treat the fixed map point as depending on the trail poses.
    work.point.positionJacobians.clear();
    work.point.orientationJacobians.clear();

    int count = 0;
    for (const SlamTrackPoint &point : work.slamPoints) {
        work.observations.clear();
        work.imageVelocities.clear();
        if (mode == 1) {
            if (!keyFrameMeasurements(work, point, correction, links)) continue;
        } else {
            // Mode 2 takes only points with a negative track id, the ones mode 4 skips; mode 1
            // takes both kinds.
            if (point.trackId >= 0) continue;
            keyPointMeasurements(work, point, correction, links);
        }
        if (work.observations.empty()) continue;
        if (!applyMapPoint(ekf, frames, work, point.position, gateNoise, updateNoise)) continue;
        // Only applied points count, so rejected ones do not use up the limit. The count rises
        // after the update, so a limit below 1 would still let one point through; slamUpdate rules
        // that out beforehand.
        if (++count >= slam.slamVioUpdateMaxTracks) break;
    }
    return count;
}

void VisualUpdateImplementation::slamPoseListUpdate(EKF &ekf, const CameraFrameList &frames,
                                                    const SlamCorrection &correction, const SlamKeyFrameLinks &links,
                                                    int mode) {
    const auto &slam = parameters.slam;
    // Mode 6 needs both the setting and a correction marked as an ICP pose update; mode 5 needs
    // neither.
    if (mode == 6 && !(slam.icpEnabled && correction.icpPoseUpdate)) return;
    std::vector<std::int64_t> keyFrames;
    std::vector<int> trailIndices;
    poseListLinks(links, mode, keyFrames, trailIndices);
    if (keyFrames.size() < 2) return;
    const std::vector<EKF::PoseMeasurement> poses = slamTrailPoses(
        ekf, correction, keyFrames, trailIndices, firstFrame(frames).imuToCamera(), slam.slamVioPoseUpdateSecondCamera);
    // Not divided by the focal length as in the point updates, since poses are measured here and
    // not image points.
    const double noise = double(slam.slamVioUpdateTolerance);
    if (slam.slamVioPoseUpdateVariant)
        ekf.trailPoseUpdate(poses, noise, slam.slamVioPoseUpdateOption);
    else
        ekf.relativeTrailPoseUpdate(poses, noise, slam.slamVioPoseUpdateOption);
}

} // namespace odometry
