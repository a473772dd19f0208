/*
 * Brings already published key frames in line with the current map. updateKeyFrames() drops those
 * that are gone and hands those whose record was replaced to updateFrames(), which rewrites poses,
 * velocities and sparse features in the existing frame objects. Along the way the ids of changed
 * or removed key frames and map points collect in updatedKeyFrameIds and updatedMapPointIds. The
 * sweep over published map points comes last, after the frame updates may have added entries.
 */
#include "api/mapping/mapper_impl.h"
#include "api/public/public_conversions.h"
#include "slam/map/map.h"

namespace slam {
namespace {

using orvanta::mapping::Frame;

// Takes three consecutive values: first = 0 gives the angular velocity, first = 3 the linear one.
Eigen::Vector3d motionPart(const FrameSetWrapper::Motion &motion, int first) {
    return Eigen::Vector3d(motion[first], motion[first + 1], motion[first + 2]);
}

// Has static storage because cameraOffset() returns a reference to it.
const util::SE3d IDENTITY;

} // namespace

const util::SE3d &MapperImpl::cameraOffset(std::size_t index) const {
    // A camera the first frame set did not have is taken to sit on the
    // primary one rather than read past the list.
    return index < cameraOffsets.size() ? cameraOffsets[index] : IDENTITY;
}

void MapperImpl::setFramePose(Frame &frame, const KeyFrame &keyFrame, const FrameSetWrapper::Motion &motion,
                              const util::SE3d &offset) const {
    const util::SE3d &keyFramePose = keyFrame.pose;
    // The offset is applied on the camera side, so it is expressed in the key frame's own axes.
    const util::SE3d cameraToWorld = keyFramePose * offset;
    frame.cameraPose.pose = orvanta::Pose::fromMatrix(keyFrame.time, util::matrix4ToArray(cameraToWorld.matrix()));
    // The motion is stored in primary-camera coordinates; this rotation brings both parts into
    // world axes, where the lever is measured too.
    const Eigen::Matrix3d rotation = keyFramePose.rotationMatrix();
    const Eigen::Vector3d angularVelocity = rotation * motionPart(motion, 0);
    const Eigen::Vector3d velocity = rotation * motionPart(motion, 3);
    // A camera mounted away from the key frame's origin also moves when the body turns. With
    // angular velocity (0, 0, 2) and lever (0.1, 0, 0), the cross product adds (0, 0.2, 0) to the
    // velocity.
    const Eigen::Vector3d lever = cameraToWorld.translation() - keyFramePose.translation();
    frame.cameraPose.velocity = util::copyVector3d(velocity + angularVelocity.cross(lever));
}

// A null frame is allowed: with record set, the observed map point ids are still noted, but no
// features are made. Old features are cleared even if the map lacks the camera.
void MapperImpl::fillSparseFeatures(Frame *frame, const Map &map, const KeyFrame &keyFrame, int cameraId, bool record) {
    if (frame) frame->sparseFeatures.clear();
    if (!map.hasCamera(cameraId)) return;
    const Camera &camera = map.camera(cameraId);
    for (const Observation &observation : map.keyFrameObservations(keyFrame.id)) {
        // Comes before the frame and camera tests, and covers observations from any camera. One
        // recording pass per key frame is therefore enough, and the secondary pass runs with
        // record off.
        if (record) updatedMapPointIds.insert(observation.mapPointId);
        if (!frame || !camera.model) continue;
        for (const Observation::Measurement &measurement : observation.measurements) {
            if (measurement.cameraId != cameraId) continue;
            Eigen::Vector2f pixel(-1.0f, -1.0f);
            // Converts the stored measurement to a pixel of the published image; a point the model
            // cannot convert yields no feature.
            if (!camera.model->distort(Eigen::Vector2f(measurement.x, measurement.y), pixel)) continue;
            const orvanta::Vector3d position = util::copyVector3d(map.mapPoint(observation.mapPointId).position);
            // Remembers what was handed out, so that updateKeyFrames() can later report the point
            // if the map loses it.
            publishedMapPoints[observation.mapPointId] = position;
            orvanta::FeaturePoint feature;
            feature.id = observation.mapPointId;
            feature.pixelCoordinates = {pixel.x(), pixel.y()};
            feature.position = position;
            frame->sparseFeatures.push_back(feature);
        }
    }
}

void MapperImpl::updateFrames(const Map &map, const KeyFrame &keyFrame, PublishedKeyFrame &published) {
    FrameSetWrapper &frames = *published.frameSet;
    const FrameSetWrapper::Motion &motion = frames.motion();
    published.angularVelocity = util::copyVector3d(keyFrame.pose.rotationMatrix() * motionPart(motion, 0));

    // The colour frame is the primary camera's: it takes the primary frame's
    // pose and features (deriving them itself when there is no primary frame).
    Frame *primary = frames.primaryFrame ? frames.primaryFrame.get() : frames.rgbFrame.get();
    if (primary) setFramePose(*primary, keyFrame, motion, cameraOffset(0));
    fillSparseFeatures(primary, map, keyFrame, 0, true);
    // If the colour frame stood in as primary it is already filled. Otherwise it copies the
    // results, so the two calls above must have run.
    if (frames.rgbFrame && frames.rgbFrame.get() != primary) {
        Frame &color = *frames.rgbFrame;
        color.cameraPose.pose = primary->cameraPose.pose;
        color.cameraPose.velocity = primary->cameraPose.velocity;
        color.sparseFeatures = primary->sparseFeatures;
    }
    if (frames.depthFrame) {
        // Aligned depth is seen from the primary camera, offset 0; unaligned depth uses offset 1.
        setFramePose(*frames.depthFrame, keyFrame, motion, cameraOffset(frames.depthAligned() ? 0 : 1));
    }
    if (frames.secondaryFrame) {
        setFramePose(*frames.secondaryFrame, keyFrame, motion, cameraOffset(1));
        fillSparseFeatures(frames.secondaryFrame.get(), map, keyFrame, 1, false);
    }
}

void MapperImpl::updateKeyFrames(const Map &map, const reconstruction::MapRecord &published) {
    for (auto it = publishedKeyFrames.begin(); it != publishedKeyFrames.end();) {
        const std::int64_t id = it->first;
        const auto recorded = published.keyFrames.find(id);
        const KeyFrame *keyFrame =
            recorded == published.keyFrames.end() ? nullptr : map.findKeyFrame(static_cast<int>(id), false);
        // A key frame must exist in both the record and the map to stay. A removed one is still
        // put among the updated ids, and its derivedFrom entry goes with it.
        if (!keyFrame) {
            updatedKeyFrameIds.insert(id);
            derivedFrom.erase(id);
            it = publishedKeyFrames.erase(it);
            continue;
        }
        // The recorder re-makes the record of a key frame the map moved.
        std::shared_ptr<const reconstruction::KeyFrameRecord> &derived = derivedFrom[id];
        // Compares pointers, not contents. On a first visit the lookup has just created a null
        // entry, which differs from an existing record, so the frames are filled then. Since
        // derived is a reference, assigning to it below updates the stored entry.
        if (derived != recorded->second) {
            updatedKeyFrameIds.insert(id);
            derived = recorded->second;
            updateFrames(map, *keyFrame, it->second);
        }
        ++it;
    }
    for (auto it = publishedMapPoints.begin(); it != publishedMapPoints.end();) {
        if (map.hasMapPoint(static_cast<int>(it->first))) {
            ++it;
            continue;
        }
        // The id is reported before the entry is erased, as the iterator is no longer valid
        // afterwards.
        updatedMapPointIds.insert(it->first);
        it = publishedMapPoints.erase(it);
    }
}

} // namespace slam
