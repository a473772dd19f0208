/*
 * Turns each new key frame into an entry of the mapper's published copy of the map. The
 * constructor derives the camera offsets from the first frame set; after that, addKeyFrame settles
 * the cameras, wraps the frames, attaches the visual markers, stores the entry and has
 * updateFrames fill it in. The id is then queued for the next output. The constructor and
 * takeCameras share scratchFrames as a reusable buffer, and nothing here locks it or the published
 * maps.
 */
#include "api/mapping/mapper_builder.h"
#include "api/mapping/mapper_impl.h"
#include "api/mapping/point_cloud_wrapper.h"
#include "api/public/camera_impl.h"
#include "api/public/public_conversions.h"
#include "slam/map/map.h"
#include "tracker/frame/frame.h"
#include "tracker/frame/image.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"

#include <array>

namespace slam {
namespace {

using orvanta::mapping::Frame;
using orvanta::mapping::VisualMarker;

// The camera of the depth image itself (the colour camera's when the depth
// frame names none).
std::shared_ptr<const tracker::Camera> depthImageCamera(const tracker::DepthFrame &depth) {
    std::shared_ptr<const tracker::Camera> camera = depth.getDepthCamera();
    return camera ? camera : depth.getCamera();
}

// Undistorted image coordinates to a pixel of the camera's image.
bool toPixel(const Camera &camera, const Eigen::Vector2f &undistorted, orvanta::PixelCoordinates &pixel) {
    // Returns false when the camera has no model or the model cannot distort the point; `pixel` is
    // then left as it was.
    if (!camera.model) return false;
    Eigen::Vector2f distorted(-1.0f, -1.0f);
    if (!camera.model->distort(undistorted, distorted)) return false;
    pixel = {distorted.x(), distorted.y()};
    return true;
}

// Packs motionA into entries 0 to 2 and motionB into entries 3 to 5. A key frame without a
// recorded motion gets a value-initialised result, so the caller needs no separate case.
FrameSetWrapper::Motion rollingShutterMotionOf(const Map &map, const KeyFrame &keyFrame) {
    FrameSetWrapper::Motion motion{};
    if (!map.hasRollingShutterMotion(keyFrame.id)) return motion;
    const RollingShutterMotion &record = map.rollingShutterMotion(keyFrame.id);
    for (int i = 0; i < 3; ++i) {
        motion[i] = record.motionA[i];
        motion[3 + i] = record.motionB[i];
    }
    return motion;
}

} // namespace

std::unique_ptr<Mapper> buildMapper(api::OutputProcessor &outputProcessor, const tracker::FrameSet &firstFrameSet) {
    return std::make_unique<MapperImpl>(outputProcessor, firstFrameSet);
}

MapperImpl::MapperImpl(api::OutputProcessor &outputProcessor, const tracker::FrameSet &firstFrameSet)
    : outputProcessor(outputProcessor) {
    firstFrameSet.getVioFrames(scratchFrames);
    // Entry 0 stands for the primary camera itself and is added before the early return, so the
    // list is never empty, even when the first frame set has no primary frame.
    cameraOffsets.emplace_back();
    if (scratchFrames.empty() || !scratchFrames[0]) return;
    const Eigen::Matrix4d primaryFromImu = scratchFrames[0]->imuToCamera();
    for (std::size_t i = 1; i < scratchFrames.size(); ++i) {
        // An absent frame keeps its camera on the primary one.
        if (!scratchFrames[i]) {
            // The placeholder keeps list positions equal to camera indexes: without it, a missing
            // frame 1 would put camera 2's offset at index 1.
            cameraOffsets.emplace_back();
            continue;
        }
        const Eigen::Matrix4d cameraFromImu = scratchFrames[i]->imuToCamera();
        // Chains camera i to IMU to primary camera. With the primary camera at the IMU and a
        // cameraFromImu that only shifts x by -0.1, the inverse shifts by +0.1, so camera i's
        // origin lands at x = 0.1 in primary coordinates.
        cameraOffsets.push_back(util::SE3d::fromMatrix(primaryFromImu * cameraFromImu.inverse()));
    }
}

void MapperImpl::addKeyFrame(const Map &map, const KeyFrame &keyFrame, const tracker::FrameSet &frameSet,
                             std::shared_ptr<const reconstruction::KeyFrameRecord> record) {
    const FrameSetWrapper::Motion motion = rollingShutterMotionOf(map, keyFrame);
    // Must come before the wrapper is built, which receives the camera pointers set here. It can
    // also throw, and at this point no entry for the key frame has been stored yet.
    takeCameras(frameSet);
    PublishedKeyFrame published;
    published.frameSet = std::make_shared<FrameSetWrapper>(frameSet, primaryCamera, secondaryCamera, depthCamera,
                                                           depthAligned, caches, motion);
    if (record && record->pointCloud) published.pointCloud = std::make_shared<PointCloudWrapper>(record->pointCloud);
    addVisualMarkers(map, keyFrame, *published.frameSet);

    const std::int64_t id = keyFrame.id;
    // A replaced entry may still be in a completion list, which then drops
    // the images of frames nobody publishes any more.
    PublishedKeyFrame &stored = publishedKeyFrames[id] = std::move(published);
    // `published` has been moved from, so the update has to work on the stored entry. The
    // reference stays valid because inserting into a std::map does not move its elements.
    updateFrames(map, keyFrame, stored);
    derivedFrom[id] = std::move(record);
    // The two sets serve different ends in publishOutput: the updated ids are listed in the
    // output, while the new ids select the frame sets whose images are dropped once that output is
    // released.
    newKeyFrameIds.insert(id);
    updatedKeyFrameIds.insert(id);
}

void MapperImpl::takeCameras(const tracker::FrameSet &frameSet) {
    const std::size_t vioFrameCount = frameSet.vioFrameCount(scratchFrames);
    const std::shared_ptr<const tracker::Camera> first = vioFrameCount > 0 ? frameSet.vioFrameShared(0, scratchFrames)
                                                                           : nullptr;
    // Each camera is set once and then kept, so all published key frames share the same camera
    // objects. A stream that first appears in a later frame set still gets its camera then.
    if (!primaryCamera && first) primaryCamera = std::make_shared<api::CameraImpl>(first);

    const std::shared_ptr<tracker::DepthFrame> depth = frameSet.depthSourceFrame(scratchFrames);
    if (depth) {
        const std::shared_ptr<util::Bitmap> depthImage = depth->getDepthBitmap();
        // Checked even when depthCamera is already known, so every frame set with a depth source
        // must bring its depth image.
        if (!depthImage) util::throwError("no depth frame available");
        const std::shared_ptr<const tracker::Camera> trackerCamera = depthImageCamera(*depth);
        if (!depthCamera && trackerCamera) {
            depthAligned = frameSet.hasAlignedDepthPair();
            // Without a primary frame the sizes stay at -1, which no image size equals, so the
            // branch that shares primaryCamera is not taken.
            int primaryWidth = -1, primaryHeight = -1;
            if (first) first->imageSize(primaryWidth, primaryHeight);
            const int width = depthImage->getWidth();
            const int height = depthImage->getHeight();
            // Aligned depth of the primary image's size shares the primary camera object. For a
            // 640 x 480 primary image, aligned 320 x 240 depth gets a ScaledCamera of 320 x 240
            // instead, and unaligned depth gets a camera of its own whatever its size.
            if (depthAligned && width == primaryWidth && height == primaryHeight) {
                depthCamera = primaryCamera;
            } else if (depthAligned) {
                depthCamera = std::make_shared<api::ScaledCamera>(trackerCamera, width, height);
            } else {
                depthCamera = std::make_shared<api::CameraImpl>(trackerCamera);
            }
        }
    }

    if (!secondaryCamera) {
        const std::shared_ptr<util::Bitmap> secondImage = frameSet.vioFrameBitmap(1);
        // If both indexes return the same bitmap, there is no separate second image, and
        // secondaryCamera stays unset for a later frame set to fill.
        if (secondImage && secondImage != frameSet.vioFrameBitmap(0) && vioFrameCount > 1) {
            const std::shared_ptr<const tracker::Camera> second = frameSet.vioFrameShared(1, scratchFrames);
            if (second) secondaryCamera = std::make_shared<api::CameraImpl>(second);
        }
    }
}

void MapperImpl::addVisualMarkers(const Map &map, const KeyFrame &keyFrame, FrameSetWrapper &frames) const {
    for (const LandmarkObservation &observation : map.keyFrameLandmarkObservations(keyFrame.id)) {
        // Only the two VIO cameras have published frames.
        const int cameraIndex = observation.cameraIndex;
        if (cameraIndex != 0 && cameraIndex != 1) continue;
        if (!map.hasCamera(cameraIndex) || observation.corners.size() < 4) continue;
        const Camera &camera = map.camera(cameraIndex);
        VisualMarker marker;
        bool converted = toPixel(camera, observation.center, marker.center);
        // Stops at the first corner that cannot be converted, and the marker is then skipped as a
        // whole, so no half-filled marker is published. Corners beyond the fourth are ignored.
        for (std::size_t i = 0; i < 4 && converted; ++i) {
            converted = toPixel(camera, observation.corners[i], marker.corners[i]);
        }
        if (!converted) continue;
        marker.id = observation.landmarkId;
        marker.size = observation.size;
        marker.hasPose = observation.poseValid;
        // The pose is filled in even when the observation's pose is not valid, so hasPose decides
        // whether it may be used.
        marker.pose = orvanta::Pose::fromMatrix(keyFrame.time, util::matrix4ToArray(observation.pose.matrix()));
        // Camera 0's markers go to both the primary and the colour frame, with the same pixel
        // coordinates, computed from camera 0's model.
        if (cameraIndex == 0) {
            if (frames.primaryFrame) frames.primaryFrame->visualMarkers.push_back(marker);
            if (frames.rgbFrame) frames.rgbFrame->visualMarkers.push_back(marker);
        } else if (frames.secondaryFrame) {
            frames.secondaryFrame->visualMarkers.push_back(marker);
        }
    }
}

} // namespace slam
