/*
 * Collects, frame by frame, the tracks of the newest trail entry that have a usable pixel and a
 * known world point, and optionally shows them as a coloured cloud. The camera poses are refreshed
 * first, then each frame's matches are gathered in a scratch list, sorted and appended to the
 * output. The display step walks that output again, using a parallel list of frame indices to find
 * the camera and image of each point.
 */
#include "odometry/pointcloud/track_point_collection.h"

#include "odometry/pointcloud/image_colors.h"
#include "odometry/records/pose_trail_tracks.h"
#include "odometry/records/vio_adapter.h"
#include "tracker/camera/camera.h"
#include "tracker/frame/frame.h"
#include "tracker/frame/image.h"
#include "util/image/bitmap.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <memory>
#include <optional>

namespace odometry {
namespace {

// The image the display colours a frame's points from: the set's colour copy
// for the first two frames when it keeps one, else the frame's grey image.
// Colour copies are held as RGB already (the input converts BGR on arrival).
std::shared_ptr<util::Bitmap> displayImage(const tracker::FrameSet &frameSet, const tracker::Frame &frame,
                                           std::size_t index) {
    // An image entry in the set rules out the frame's own colour bitmap: if that entry has no
    // attachment, the grey bitmap is used.
    if (index < frameSet.images.size() && frameSet.images[index]) {
        if (std::shared_ptr<util::Bitmap> color = frameSet.images[index]->getAttachment()) return color;
    } else if (index < 2 && frame.colorBitmap) {
        return frame.colorBitmap;
    }
    return frame.bitmap;
}

// `points` must be grouped by ascending frame index, with `frameIndices` holding one entry per
// point.
void showPoints(EKFVioAdapter &adapter, const tracker::FrameSet::FrameList &frames, const tracker::FrameSet &frameSet,
                const std::vector<TrackPoint> &points, const std::vector<int> &frameIndices, util::PointCloud &cloud,
                PointCloudVisualization &visualization) {
    cloud.positions.clear();
    cloud.normals.clear();
    cloud.colors.clear();
    cloud.center.setZero();
    // One cursor runs over all points and is not reset per frame. With frame indices 0, 0, 1,
    // frame 0 takes points 0 and 1, and frame 1 takes point 2. Null frames own no points, so
    // skipping them does not stall it.
    std::size_t k = 0;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        if (!frames[f]) continue;
        const tracker::Frame &frame = *frames[f];
        const std::shared_ptr<util::Bitmap> image = displayImage(frameSet, frame, f);
        std::optional<ImageColorReader> reader;
        if (image && !image->isEmpty()) reader.emplace(image->getMat());
        const Eigen::Matrix4d worldToCamera = adapter.predictedWorldToCamera(frame.imuToCamera());
        for (; k < points.size() && frameIndices[k] == int(f); ++k) {
            const Eigen::Vector3d c = (worldToCamera * points[k].position.homogeneous()).head<3>();
            ImageColorReader::Rgb rgb{{0, 0, 0}};
            Eigen::Vector2d pixel;
            // The camera is not checked here because only frames with one contribute points.
            // Without an image, or when the point does not project, the colour stays black.
            if (reader && frame.camera->rayToPixel(c, pixel)) rgb = reader->at(pixel);
            cloud.positions.push_back(c.cast<float>());
            // Always triples: frames of one cloud may mix colour and grey images.
            cloud.colors.addRgb(rgb[0], rgb[1], rgb[2]);
        }
    }
    visualization.addPointCloud(frameSet.number, cloud, &cloud.colors, false);
}

} // namespace

void collectTrackPointsOf(EKFVioAdapter &adapter, const PoseTrailTracks &tracks,
                          const tracker::FrameSet::FrameList &frames, const tracker::FrameSet &frameSet,
                          const Parameters &parameters, PointCloudVisualization *visualization,
                          TrackPointScratch &scratch, std::vector<TrackPoint> &out) {
    // Runs before the early return, so the adapter's poses are refreshed even when there are no
    // tracks.
    adapter.updateCameraPoses(frames);
    out.clear();
    scratch.frameIndices.clear();
    // Returns without touching the display, whereas a newest entry that yields no points still
    // sends an empty cloud.
    if (tracks.entryCount() == 0) return;
    const auto &newest = tracks.entry(0).tracks;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const tracker::Frame *frame = frames[f];
        if (!frame) continue;
        const Eigen::Matrix4d worldToCamera = adapter.predictedWorldToCamera(frame->imuToCamera());
        scratch.framePoints.clear();
        for (const auto &[trackId, observation] : newest) {
            if (observation.cameraIndex[0] != int(f)) continue;
            Eigen::Vector3d ray, world;
            if (!frame->camera || !frame->camera->pixelToRay(observation.views[0].pixel, ray)) continue;
            if (!adapter.trackPositionFromParameters(trackId, parameters, false, world)) continue;
            // A point exactly at the camera centre has no viewing direction, so it is left out.
            if ((worldToCamera * world.homogeneous()).head<3>() == Eigen::Vector3d::Zero()) continue;
            TrackPoint &point = scratch.framePoints.emplace_back();
            point.trackId = trackId;
            point.valid = true;
            point.pixel = observation.views[0].pixel.cast<float>();
            point.position = world;
        }
        // The table's order depends on hashing; by id the output repeats from run to run.
        std::sort(scratch.framePoints.begin(), scratch.framePoints.end(),
                  [](const TrackPoint &a, const TrackPoint &b) { return a.trackId < b.trackId; });
        // Sorting each frame's list before appending keeps the frame grouping that the display
        // relies on: tracks 7 and 3 in frame 0 and 5 in frame 1 come out as 3, 7, 5.
        out.insert(out.end(), scratch.framePoints.begin(), scratch.framePoints.end());
        if (visualization) scratch.frameIndices.insert(scratch.frameIndices.end(), scratch.framePoints.size(), int(f));
    }
    if (visualization) showPoints(adapter, frames, frameSet, out, scratch.frameIndices, scratch.cloud, *visualization);
}

} // namespace odometry
