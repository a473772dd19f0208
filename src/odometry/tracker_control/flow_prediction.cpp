/*
 * Predicts where image points of frame A appear in frame B by giving each point a place in space,
 * or just a direction, and projecting that into B. Both makeFlowPredictor overloads return a
 * callback into predictFlow, which picks the source of motion: the gyroscope's rotation, the fixed
 * extrinsics or the estimator's poses. The gyroscope setting is tested first, and the poses are
 * asked for only once the callbacks report a prediction. Each input point yields one output point
 * in the same order, and a point that cannot be unprojected or projected keeps its old position.
 */
#include "odometry/tracker_control/flow_prediction.h"

#include "tracker/camera/camera.h"
#include "tracker/frame/frame.h"
#include "util/base/checked_access.h"
#include "util/math/pose_math.h"

#include <Eigen/LU>

namespace odometry {

namespace {

using Point = tracker::Feature::Point;

// False both for a frame without a camera and for a pixel without a ray; the callers then keep the
// point where it was.
bool unproject(const tracker::Frame &frame, const Point &p, Eigen::Vector3d &ray) {
    return frame.camera && frame.camera->pixelToRay(Eigen::Vector2d(p.x, p.y), ray);
}

// The projection of X into frame B, or p when it has none.
Point projectOr(const tracker::Frame &frame, const Eigen::Vector3d &x, const Point &p) {
    Eigen::Vector2d pixel;
    if (!frame.camera || !frame.camera->rayToPixel(x, pixel)) return p;
    return Point{static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
}

Eigen::Vector3d transformPoint(const Eigen::Matrix4d &m, const Eigen::Vector3d &x) {
    return m.topLeftCorner<3, 3>() * x + m.topRightCorner<3, 1>();
}

// Two frames of one frame set: their fixed extrinsics, each point `depth`
// along its ray.
void moveByExtrinsics(const tracker::Frame &frameA, const tracker::Frame &frameB, double depth,
                      const std::vector<Point> &points, std::vector<Point> &out) {
    // Camera A to the shared IMU frame, then on to camera B. This holds only while both images
    // belong to one frame set, since the device's own motion does not enter.
    const Eigen::Matrix4d m = frameB.imuToCamera() * frameA.imuToCamera().inverse();
    for (const Point &p : points) {
        Eigen::Vector3d ray;
        if (!unproject(frameA, p, ray)) {
            out.push_back(p);
            continue;
        }
        out.push_back(projectOr(frameB, transformPoint(m, depth * ray), p));
    }
}

// Frames of two frame sets whose IMU frames differ by `imuAToImuB`: a point
// far away moves with the rotation alone, whatever the device's travel.
void rotateAtInfiniteDepth(const tracker::Frame &frameA, const tracker::Frame &frameB,
                           const Eigen::Matrix3d &imuAToImuB, const std::vector<Point> &points,
                           std::vector<Point> &out) {
    // Read from the right: camera A to its IMU, across to the other IMU, then into camera B. The
    // translations are left out, which is why the ray needs no depth below.
    const Eigen::Matrix3d aToB = frameB.imuToCamera().topLeftCorner<3, 3>() * imuAToImuB *
                                 frameA.imuToCamera().topLeftCorner<3, 3>().transpose();
    for (const Point &p : points) {
        Eigen::Vector3d ray;
        if (!unproject(frameA, p, ray)) {
            out.push_back(p);
            continue;
        }
        out.push_back(projectOr(frameB, aToB * ray, p));
    }
}

} // namespace

namespace {

void predictFlow(const TrackerControl::Input &input, const FlowPredictionSettings &settings,
                 const OpticalFlowPredictorCallbacks &callbacks, const std::vector<Point> &points,
                 const std::vector<int> &ids, const tracker::Frame *frameA, const tracker::Frame *frameB,
                 int aIsPrevious, int bIsPrevious, std::vector<Point> &out) {
    // The output is emptied before the points are read, so the two must be different vectors.
    out.clear();
    if (!frameA || !frameB) {
        out = points;
        return;
    }
    const Eigen::Matrix4d ta = frameA->imuToCamera();
    const Eigen::Matrix4d tb = frameB->imuToCamera();
    // A known height above ground replaces the configured depth in every branch below that uses a
    // depth.
    const double depth = input.hasHeightAboveGround ? input.heightAboveGround : settings.depth;
    out.reserve(points.size());

    if (settings.fromGyroscope) {
        // Equal flags mean that both frames come from the same frame set, so no time passes
        // between them and the extrinsics are enough.
        if (aIsPrevious == bIsPrevious) {
            moveByExtrinsics(*frameA, *frameB, depth, points, out);
        } else if (!input.hasGyroscopeRotation) {
            out = points;
        } else {
            const Eigen::Matrix3d &nowToThen = input.gyroscopeRotation;
            // The input's rotation leads from the current IMU frame to the previous one. When A is
            // the previous frame the way is the opposite, and the transpose of a rotation is its
            // inverse.
            rotateAtInfiniteDepth(*frameA, *frameB, aIsPrevious ? nowToThen.transpose() : nowToThen, points, out);
        }
        return;
    }
    if (!callbacks.predictionAvailable()) {
        // Without poses the travel between frame sets is unknown, so one previous frame is enough
        // to leave the points unmoved.
        if (aIsPrevious || bIsPrevious) {
            out = points;
            return;
        }
        moveByExtrinsics(*frameA, *frameB, depth, points, out);
        return;
    }

    const Eigen::Matrix4d poseA = aIsPrevious ? callbacks.lastFrameCameraPose(ta) : callbacks.predictedCameraPose(ta);
    const Eigen::Matrix4d poseB = bIsPrevious ? callbacks.lastFrameCameraPose(tb) : callbacks.predictedCameraPose(tb);
    // The callbacks' poses lead from camera to world, so B's has to be inverted before world
    // points can be brought into its camera.
    const Eigen::Matrix4d worldToB = util::invertTransform(poseB);
    const Eigen::Matrix4d aToB = worldToB * poseA;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Point &p = points[i];
        Eigen::Vector3d x;
        Eigen::Vector3d world;
        if (input.hasHeightAboveGround) {
            Eigen::Vector3d ray;
            if (!unproject(*frameA, p, ray)) {
                out.push_back(p);
                continue;
            }
            // A downward ray meets the ground `depth` below the camera.
            const double up = poseA.block<1, 3>(2, 0).dot(ray);
            // `up` is the world z part of the ray. Dividing by -up makes the ray drop one metre
            // per unit, so depth * ray ends `depth` below the camera: with up = -0.5 and depth 10
            // the ray doubles and reaches 20 m along its direction. Level and upward rays never
            // meet the ground and keep their length.
            if (up < 0.0) ray /= -up;
            x = transformPoint(aToB, depth * ray);
        } else if (callbacks.trackPosition(util::at(ids, i), settings.allowTriangulation,
                                           settings.minTrackPointDistance, -1.0, -1.0, world)) {
            // A track's position is already in world coordinates, so frame A's pose and the pixel
            // in A play no part.
            x = transformPoint(worldToB, world);
        } else {
            // A track without a usable position falls back to the assumed depth along its ray.
            Eigen::Vector3d ray;
            if (!unproject(*frameA, p, ray)) {
                out.push_back(p);
                continue;
            }
            x = transformPoint(aToB, depth * ray);
        }
        out.push_back(projectOr(*frameB, x, p));
    }
}

} // namespace

tracker::OpticalFlowPredictor makeFlowPredictor(const TrackerControl::Input &input,
                                                const FlowPredictionSettings &settings,
                                                const OpticalFlowPredictorCallbacks &callbacks) {
    // The captures are references, so each call sees the input as it is at that moment, and copies
    // of the predictor share the same three objects.
    return [&input, &settings, &callbacks](const std::vector<Point> &points, const std::vector<int> &ids,
                                           const tracker::Frame *frameA, const tracker::Frame *frameB, int aIsPrevious,
                                           int bIsPrevious, std::vector<Point> &out) {
        predictFlow(input, settings, callbacks, points, ids, frameA, frameB, aIsPrevious, bIsPrevious, out);
    };
}

tracker::OpticalFlowPredictor makeFlowPredictor(const FlowPredictionContext &context) {
    // One reference: small enough for std::function's own storage.
    return [&context](const std::vector<Point> &points, const std::vector<int> &ids, const tracker::Frame *frameA,
                      const tracker::Frame *frameB, int aIsPrevious, int bIsPrevious, std::vector<Point> &out) {
        // The pointers are followed at each call, not when the predictor is made. They may be set
        // or changed in between, but none may be null once it runs.
        predictFlow(*context.input, *context.settings, *context.callbacks, points, ids, frameA, frameB, aIsPrevious,
                    bIsPrevious, out);
    };
}

} // namespace odometry
