/*
 * Records the current frame's features in the newest entry of the track store and lists those that
 * can go on to the visual update. Each feature first becomes a local observation with normalized
 * points and, when two cameras see it and stereo is enabled, a triangulated point. It is then
 * copied into the store, where its motion is updated and its stereo point refreshed. A feature
 * that fails before the copy adds neither a record nor a candidate. The newest entry must exist
 * before the call, and pruning runs once after the loop.
 */
#include "odometry/update/track_store_update.h"
#include "odometry/update/track_views.h"

#include "odometry/records/output.h"
#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/frame/frame.h"
#include "tracker/ransac/triangulation.h"
#include "tracker/records/feature.h"
#include "util/base/checked_access.h"
#include "util/math/pose_math.h"

#include <Eigen/Geometry>

#include <cmath>

namespace odometry {
namespace {

using Observation = PoseTrailTracks::TrackObservation;

// The cast turns a negative index into a huge one, outside the list. A null frame or one without a
// camera throws, so callers can use `camera` without a check.
const tracker::Frame &frameAt(const CameraFrameList &frames, std::int32_t index) {
    const tracker::Frame *frame = util::at(frames, std::size_t(std::int64_t(index)));
    if (!frame || !frame->camera) throw std::out_of_range("invalid vector subscript");
    return *frame;
}

// Second camera's coordinates into the first's; zero when the second frame is missing.
Eigen::Matrix4d secondToFirst(const CameraFrameList &frames, const Observation &o) {
    const tracker::Frame *second = util::at(frames, std::size_t(std::int64_t(o.cameraIndex[1])));
    if (!second) return Eigen::Matrix4d::Zero();
    return frameAt(frames, o.cameraIndex[0]).imuToCamera() * util::invertTransform(second->imuToCamera());
}

// Reads the corrected points, so it has to run again after one of them changes; the point, its
// matrix and its Jacobians are outputs in the same observation.
bool triangulateStereo(const CameraFrameList &frames, Observation &o) {
    return triangulateTwoViews(o.views[0].corrected, o.views[1].corrected, secondToFirst(frames, o),
                               o.inverseDepthPoint, &o.pointMatrix, &o.pointJacobians);
}

// Maps (a, b, c) to (a / c, b / c, 1 / c): (0.5, 0.25, 0.5) becomes (1, 0.5, 2). The third
// component must not be zero.
Eigen::Vector3d fromInverseDepth(const Eigen::Vector3d &p) { return Eigen::Vector3d(p.x(), p.y(), 1.0) / p.z(); }

// Stretches the stereo point's covariance along the viewing ray by `scale`.
void scaleDepthUncertainty(Observation &o, const Eigen::Vector3d &bearing, double scale) {
    // The map (a, b, c) -> (a / c, b / c, 1 / c) is its own inverse: its
    // Jacobian at the inverse-depth point takes it to camera coordinates.
    Eigen::Matrix3d toCamera;
    util::inverseDepthProjection(o.inverseDepthPoint, toCamera);
    const Eigen::Vector3d p = fromInverseDepth(o.inverseDepthPoint);
    Eigen::Matrix3d c = toCamera * o.pointMatrix * toCamera.transpose();
    const double along = bearing.dot(c * bearing);
    // The bearing has unit length, so `along` is the variance on the ray and this term multiplies
    // it by the squared scale: with scale 2 and a variance of 0.01, 0.03 is added to give 0.04.
    // Variances across the ray keep their values.
    c += (scale * scale - 1.0) * along * bearing * bearing.transpose();
    Eigen::Matrix3d back;
    util::inverseDepthProjection(p, back);
    o.pointMatrix = back * c * back.transpose();
}

void refreshStereo(const CameraFrameList &frames, tracker::Feature &feature, Observation &o,
                   const Parameters &parameters) {
    const auto &core = parameters.core;
    const Eigen::Vector2d &x0 = o.views[0].corrected;
    const Eigen::Vector3d bearing = Eigen::Vector3d(x0.x(), x0.y(), 1.0).normalized();
    const double firstRoll = frameAt(frames, o.cameraIndex[0]).rollingShutter().shutterRollTimeSeconds;
    if (core.useDepthForTrackInit) {
        o.cameraIndex[1] = -1;
        // The depth is measured along the unit ray, not along the optical axis: depth 5 on the ray
        // (0.6, 0, 0.8) gives (3, 0, 4), stored as (0.75, 0, 0.25).
        const Eigen::Vector3d p = double(feature.depth) * bearing;
        o.inverseDepthPoint = Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1.0 / p.z());
    } else if (core.useFrameTimeShift && firstRoll > 0.0) {
        const Eigen::Matrix4d t = secondToFirst(frames, o);
        const tracker::Frame &second = frameAt(frames, o.cameraIndex[1]);
        // A second camera without a readout time gets a predicted point: the first camera's ray at
        // the feature's depth, projected into the second camera. The triangulation below then uses
        // it.
        if (second.rollingShutter().shutterRollTimeSeconds <= 0.0) {
            const Eigen::Vector3d p = double(feature.depth) * bearing;
            const Eigen::Vector3d q = util::invertTransform(t).topLeftCorner<3, 4>() * p.homogeneous();
            o.views[1].corrected = q.head<2>() / q.z();
        }
        triangulateStereo(frames, o);
    }
    // A zero third component has no finite camera point, and the scaling would divide by it.
    if (core.depthUncertaintyScale != 1.0f && o.inverseDepthPoint.z() != 0.0)
        scaleDepthUncertainty(o, bearing, double(core.depthUncertaintyScale));
}

// Pixels of the motion records in the first camera; records that do not
// project are dropped.
void motionToPixels(const tracker::Camera &camera, std::vector<PoseTrailTracks::MotionRecord> &motion) {
    // Kept records move down in place; `write` never passes the record being read.
    std::size_t write = 0;
    const double f = camera.focalLength();
    for (const PoseTrailTracks::MotionRecord &r : motion) {
        Eigen::Vector2d a, b;
        if (!camera.rayToPixel(Eigen::Vector3d(r[0], r[1], 1.0), a) ||
            !camera.rayToPixel(Eigen::Vector3d(r[2], r[3], 1.0), b))
            continue;
        // The two points go through the camera model, while the last two values are only scaled by
        // the focal length.
        motion[write++] = {a.x(), a.y(), b.x(), b.y(), r[4] * f, r[5] * f};
    }
    motion.resize(write);
}

// The record's views of the feature: pixels, corrected points and readout
// fractions. False when a view's pixel has no normalized point.
bool observeViews(const CameraFrameList &frames, const tracker::Feature &feature, Observation &record) {
    record.cameraIndex[0] = feature.frameIndex[0];
    // An index of -1 marks an absent view, which the loop below and the stereo steps skip.
    record.cameraIndex[1] = isUsableView(feature.status[1]) ? feature.frameIndex[1] : -1;
    bool usable = true;
    for (int v = 0; v < 2 && usable; ++v) {
        if (record.cameraIndex[v] < 0) continue;
        const tracker::Frame &frame = frameAt(frames, record.cameraIndex[v]);
        PoseTrailTracks::View &view = record.views[v];
        view.pixel = Eigen::Vector2d(feature.point[v].x, feature.point[v].y);
        usable = frame.camera->pixelToNormalized(view.pixel, view.corrected);
        // `refreshStereo` may later replace `corrected`; this copy is not touched there.
        view.observed = view.corrected;
        // Position along the readout direction as a share of the image: x = 160 in a 640 pixel
        // wide image read left to right gives 0.25.
        view.readoutFraction = frame.rollingShutter().rollingShutterLeftToRight
                                   ? view.pixel.x() / double(frame.width())
                                   : view.pixel.y() / double(frame.height());
    }
    return usable;
}

// The stereo point of a feature seen by both cameras; beyond the track
// distance limit the feature loses its second view. False when the views do
// not triangulate.
bool triangulateNewStereoTrack(const CameraFrameList &frames, const ParametersCore &core, tracker::Feature &feature,
                               Observation &record) {
    if (!triangulateStereo(frames, record)) return false;
    const Eigen::Vector3d p = fromInverseDepth(record.inverseDepthPoint);
    // A negative depth means none is set yet. An existing depth is kept, and the limit below then
    // tests that value, not the new point's distance.
    if (feature.depth < 0.0f) feature.depth = float(p.norm());
    record.triangulated = true;
    // Beyond the limit the track goes on with one view. Record and feature lose the second view
    // together, and the depth turns negative again so that a later triangulation can set it. The
    // result is still true, so the caller keeps the feature.
    if (core.limitTrackDistance && feature.depth > core.maxTrackDistance) {
        record.triangulated = false;
        record.cameraIndex[1] = -1;
        feature.frameIndex[1] = -1;
        feature.status[1] = tracker::Feature::NO_VIEW;
        feature.depth = -1.0f;
    }
    return true;
}

} // namespace

void updateTrackStoreFromFrame(PoseTrailTracks &trackStore, std::vector<tracker::Feature> &features, Output &output,
                               std::vector<std::size_t> &candidates, const CameraFrameList &frames,
                               const Parameters &parameters, TrackStoreVisualization *visualization) {
    const auto &core = parameters.core;
    const tracker::Frame *firstFrame = frames.empty() ? nullptr : frames[0];
    if (firstFrame && firstFrame->camera) output.focalLength = float(firstFrame->camera->focalLength());
    candidates.clear();
    if (trackStore.entryCount() == 0) throw std::out_of_range("invalid vector subscript");
    auto &newest = trackStore.newestEntry().tracks;

    for (std::size_t i = 0; i < features.size(); ++i) {
        tracker::Feature &feature = features[i];
        Observation record;
        if (!observeViews(frames, feature, record)) continue;
        if (core.useStereoTriangulation && record.cameraIndex[0] >= 0 && record.cameraIndex[1] >= 0 &&
            !triangulateNewStereoTrack(frames, core, feature, record))
            continue;

        // An id already in the newest entry keeps its earlier record. The store holds its own
        // copy, so later changes must go through `stored`, not `record`.
        newest.try_emplace(feature.id, record);
        const double readoutTime = frameAt(frames, record.cameraIndex[0]).rollingShutter().shutterRollTimeSeconds;
        trackStore.updateTrackMotion(feature.id, readoutTime, visualization ? &visualization->motion : nullptr);
        Observation &stored = newest.at(feature.id);
        if (core.useStereoTriangulation && stored.cameraIndex[0] >= 0 && stored.cameraIndex[1] >= 0)
            refreshStereo(frames, feature, stored, parameters);
        // Candidates are positions in `features`, in ascending order, and hold only while that
        // list is not reordered.
        candidates.push_back(i);
    }

    trackStore.pruneTracks(true);
    if (visualization) {
        // Collected after pruning, so the ids are those of the pruned store.
        trackStore.collectTrackIds(visualization->tracks);
        if (firstFrame && firstFrame->camera) motionToPixels(*firstFrame->camera, visualization->motion);
    }
}

} // namespace odometry
