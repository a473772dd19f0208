// A tag's pose refined against its four corners: one key frame in a private
// map, the corners as fixed map points observed by one or both cameras,
// solved by the private optimiser; then each corner's reprojection checked.

#include "slam/landmarks/april_tag_impl.h"

#include "slam/map/map.h"
#include "slam/map/map_slice.h"
#include "slam/optimization/map_optimizer.h"

namespace slam {

// The tag's own coordinates serve as the world here. detection0's pose must already hold an
// estimate, since it is the solver's starting point; keyFramePose is written only on success.
bool AprilTagImpl::solveKeyFramePose(const AprilTagDefinition &definition, const AprilTagDetection &detection0,
                                     const AprilTagDetection *detection1, const Map &map, util::SE3d &keyFramePose) {
    Map &scratch = *privateMap;
    // The private map is reused from tag to tag, so the previous tag's points and key frame must
    // go first.
    scratch.clear();
    // Plain copies of the models: the refinement needs no tracker camera.
    for (const Camera &camera : map.cameras()) scratch.addCamera(camera.id) = camera;
    const Camera &camera0 = map.camera(detection0.cameraIndex);
    KeyFrame &keyFrame = scratch.addKeyFrame(0);
    // Key frame into camera, then camera into tag: the product takes key frame coordinates into
    // tag coordinates.
    keyFrame.pose = detection0.pose * camera0.pose;
    keyFrame.odometryPose = keyFrame.pose;
    for (int i = 0; i < 4; ++i) {
        // Corners 0..3 become points 1..4; the fixed set below relies on the same numbering.
        const int pointId = i + 1;
        scratch.addMapPoint(pointId).position = definition.corner(i);
        Observation &observation = scratch.addObservation(0, pointId);
        observation.measurements.clear();
        observation.measurements.push_back({camera0.id, detection0.corners[i].x(), detection0.corners[i].y()});
        if (detection1) {
            const int camera1 = map.camera(detection1->cameraIndex).id;
            observation.measurements.push_back({camera1, detection1->corners[i].x(), detection1->corners[i].y()});
        }
        // A corner's depth counts only when all four were measured.
        const bool withDepth = !detection1 && detection0.depthValid;
        observation.depth = withDepth ? detection0.depths[i] : -1.0f;
        observation.useDepth = withDepth;
    }
    MapSlice slice;
    slice.fillFromMap(scratch, nullptr);
    // With the corners free, moving the tag and the key frame together would leave the errors
    // unchanged, and the pose would be undetermined.
    for (int i = 0; i < 4; ++i) slice.fixed.insert({VariableId::MAP_POINT, i + 1});
    if (optimizer->optimize(scratch, slice) == 2) return false;
    keyFramePose = scratch.keyFrame(0, false).pose;
    return true;
}

// True means that the solve worked, not that the corners fit: that verdict is in reprojectionOk.
// On false the detection is unchanged.
bool AprilTagImpl::refinePose(const AprilTagDefinition &definition, AprilTagDetection &detection, const Map &map) {
    util::SE3d keyFramePose;
    if (!solveKeyFramePose(definition, detection, nullptr, map, keyFramePose)) return false;
    const Camera &camera = map.camera(detection.cameraIndex);
    // Undoes the key frame into camera step, leaving camera into tag as the detection stores it.
    detection.pose = keyFramePose * camera.pose.inverse();
    detection.reprojectionOk = checkReprojection(definition, detection, *camera.model);
    return true;
}

// Both poses come from one key frame pose, so they agree with the cameras' relative placement by
// construction. Each is still checked against its own corners.
bool AprilTagImpl::refineStereoPose(const AprilTagDefinition &definition, AprilTagDetection &detection0,
                                    AprilTagDetection &detection1, const Map &map) {
    util::SE3d keyFramePose;
    if (!solveKeyFramePose(definition, detection0, &detection1, map, keyFramePose)) return false;
    const Camera &camera0 = map.camera(detection0.cameraIndex);
    const Camera &camera1 = map.camera(detection1.cameraIndex);
    detection0.pose = keyFramePose * camera0.pose.inverse();
    detection1.pose = keyFramePose * camera1.pose.inverse();
    const bool ok0 = checkReprojection(definition, detection0, *camera0.model);
    const bool ok1 = checkReprojection(definition, detection1, *camera1.model);
    // If camera 0 passes and camera 1 fails, both flags are false with agreement required; without
    // it they are true and false.
    detection0.reprojectionOk = settings.requireStereoAgreement ? ok0 && ok1 : ok0;
    detection1.reprojectionOk = settings.requireStereoAgreement ? ok0 && ok1 : ok1;
    return true;
}

// Compares on the normalised plane, so one limit serves cameras of different resolution. The first
// corner that fails decides.
bool AprilTagImpl::checkReprojection(const AprilTagDefinition &definition, const AprilTagDetection &detection,
                                     const Camera::Model &model) const {
    const util::SE3d tagToCamera = detection.pose.inverse();
    const float limit = float(settings.maxCornerError);
    for (int i = 0; i < 4; ++i) {
        Eigen::Vector2d normalized;
        if (!model.undistortedToNormalized(detection.corners[i], normalized)) return false;
        const Eigen::Vector3d p = tagToCamera * definition.corner(i);
        const Eigen::Vector2f error = (Eigen::Vector2d(p.x() / p.z(), p.y() / p.z()) - normalized).cast<float>();
        // Negated so that a NaN error fails too. With a limit of 0.01, an error of (0.006, 0.006)
        // gives 0.000072 and passes against 0.0001; (0.008, 0.008) gives 0.000128 and fails.
        if (!(error.squaredNorm() <= limit * limit)) return false;
    }
    return true;
}

} // namespace slam
