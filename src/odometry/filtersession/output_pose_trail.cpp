/*
 * Writes the filter's pose trail into an output record and then places that output at a requested
 * time. The trail has to be filled first, because the placement reads it back from the output and
 * does nothing when it is empty. Trail poses run from newest to oldest, which the search for the
 * two poses around a time relies on.
 */
#include "odometry/filtersession/output_pose_trail.h"

#include "odometry/filter/ekf.h"
#include "odometry/records/pose_trail_tracks.h"
#include "odometry/slambridge/coordinate_transformer.h"
#include "util/base/error.h"
#include "util/math/quaternion.h"

namespace odometry {

void fillOutputPoseTrail(Output &out, const EKF &ekf, const PoseTrailTracks &tracks,
                         const CoordinateTransformer *transformer) {
    const int count = static_cast<int>(tracks.entryCount()) - 1;
    if (static_cast<int>(out.poseTrailSize()) >= count) return;
    for (int e = 0; e < count; ++e) {
        Eigen::Vector3d position = ekf.posePosition(e);
        Eigen::Vector4d orientation = ekf.poseOrientation(e);
        if (transformer) {
            if (!transformer->hasCameraMatrix()) util::throwInternalError(43);
            const Eigen::Matrix4d &camera = transformer->cameraMatrix();
            // The correction acts on a world-to-camera matrix, so the IMU pose is converted to
            // one, corrected and converted back with the same camera matrix.
            imuPoseOfCamera(transformer->correct(worldToCameraAt(position, orientation, camera)), camera, position,
                            orientation);
        }
        const double norm2 = orientation.squaredNorm();
        // A zero quaternion is passed on as it is instead of being divided by zero.
        if (norm2 > 0.0) orientation /= std::sqrt(norm2);
        out.setPoseTrailPose(e, tracks.frameSetTime(e + 1), tracks.frameNumberAt(e + 1), position, orientation);
    }
}

void placeOutputAt(Output &out, const EKF &ekf, double t, bool interpolate) {
    const std::size_t size = out.poseTrailSize();
    if (size == 0) return;
    double filterTime = 0.0;
    if (!ekf.time(filterTime)) util::throwInternalError(1263);
    if (interpolate && t < filterTime) {
        Eigen::Vector3d p = out.position();
        Eigen::Vector4d q = out.orientation();
        double time = filterTime;
        std::size_t i = 0;
        // Stops at the first pose older than t, while p, q and time keep its newer neighbour,
        // which is the current pose if the loop stops at once.
        for (; i < size && !(t > out.poseTrailTime(i)); ++i) {
            p = out.poseTrailPosition(i);
            q = out.poseTrailOrientation(i);
            time = out.poseTrailTime(i);
        }
        // Past the oldest pose the current pose stays.
        if (i == size) return;
        const double ti = out.poseTrailTime(i);
        // With trail times 9.9 and 9.8 and t = 9.85, i is 1 and f = 0.05 / 0.1 = 0.5, halfway
        // between the two. The test below avoids dividing by zero when both times are equal.
        double f = t - ti;
        if (time > ti) f /= time - ti;
        const Eigen::Vector3d &pi = out.poseTrailPosition(i);
        const Eigen::Vector4d &qi = out.poseTrailOrientation(i);
        out.setPosition(pi + f * (p - pi));
        out.setOrientation(util::slerp(qi, q, f));
        out.angularVelocity = util::angularVelocity(qi, q, time - ti).cast<float>();
    } else if (size > 1) {
        out.angularVelocity =
            util::angularVelocity(out.poseTrailOrientation(1), out.orientation(), filterTime - out.poseTrailTime(1))
                .cast<float>();
    }
}

} // namespace odometry
