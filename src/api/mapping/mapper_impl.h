#ifndef ORVANTA_API_MAPPING_MAPPER_IMPL_H
#define ORVANTA_API_MAPPING_MAPPER_IMPL_H

// The mapper's state, shared by its source files: a published copy of the
// SLAM map (one public key frame per recorded key frame with its frames, the
// published map-point positions, the latest mesh) from which every output is
// copied, and the ids changed since the previous output.

#include "api/mapping/camera_keyed_cache.h"
#include "api/mapping/frame_set_wrapper.h"
#include "api/mapping/mesh_wrapper.h"
#include "reconstruction/records/map_record.h"
#include "slam/pipeline/mapper.h"
#include "tracker/frame/frame_set.h"
#include "util/math/se3.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace api {
class OutputProcessor;
}

namespace slam {

struct Camera;

// What the completions of delivered outputs share with the mapper. Held by
// shared pointer, so that a task released after the mapper is gone (a queue
// emptied at shutdown) still finds it.
struct MapperDelivery {
    // Guards the image fields of the published frames, which a completion
    // drops on a delivery thread while the SLAM thread copies the frames into
    // the next output, and the two flags.
    std::mutex mutex;
    std::condition_variable finalOutputReleased;
    // The final output went to the output processor (so there is something
    // to wait for).
    bool finalOutputHandedOver = false;
    bool finalOutputDelivered = false;
};

// A published key frame: the parts of its public record that the mapper
// keeps changing (the outputs get copies).
struct PublishedKeyFrame {
    std::shared_ptr<FrameSetWrapper> frameSet;
    std::shared_ptr<const orvanta::mapping::PointCloud> pointCloud;
    orvanta::Vector3d angularVelocity{0.0, 0.0, 0.0};
};

class MapperImpl : public Mapper {
public:
    MapperImpl(api::OutputProcessor &outputProcessor, const tracker::FrameSet &firstFrameSet);

    void addKeyFrame(const Map &map, const KeyFrame &keyFrame, const tracker::FrameSet &frameSet,
                     std::shared_ptr<const reconstruction::KeyFrameRecord> record) override;
    void updateKeyFrames(const Map &map, const reconstruction::MapRecord &published) override;
    void setMesh(std::shared_ptr<const reconstruction::Mesh> newMesh) override;
    void triggerCallback(bool finalMap) override;
    void waitForFinalOutput() override;
    // What triggerCallback does; returns the output it built.
    std::shared_ptr<const orvanta::mapping::MapperOutput> publishOutput(bool finalMap);

private:
    using CameraPointer = std::shared_ptr<const orvanta::Camera>;

    // Sets the cameras that are still unset from this frame set; fails when
    // its depth source has no depth image.
    void takeCameras(const tracker::FrameSet &frameSet);
    void addVisualMarkers(const Map &map, const KeyFrame &keyFrame, FrameSetWrapper &frames) const;
    // Poses, velocities and sparse features of the frames of a published key
    // frame, from the key frame's map pose and its stored motion.
    void updateFrames(const Map &map, const KeyFrame &keyFrame, PublishedKeyFrame &published);
    void setFramePose(orvanta::mapping::Frame &frame, const KeyFrame &keyFrame, const FrameSetWrapper::Motion &motion,
                      const util::SE3d &offset) const;
    // `frame` may be null: the observed map points are still recorded.
    void fillSparseFeatures(orvanta::mapping::Frame *frame, const Map &map, const KeyFrame &keyFrame, int cameraId,
                            bool record);
    const util::SE3d &cameraOffset(std::size_t index) const;

    api::OutputProcessor &outputProcessor;
    const std::shared_ptr<MapperDelivery> delivery = std::make_shared<MapperDelivery>();

    std::map<std::int64_t, PublishedKeyFrame> publishedKeyFrames;
    std::map<std::int64_t, orvanta::Vector3d> publishedMapPoints;
    std::shared_ptr<const MeshWrapper> mesh;
    // The record each published key frame's frames were last derived from.
    std::map<std::int64_t, std::shared_ptr<const reconstruction::KeyFrameRecord>> derivedFrom;
    std::set<std::int64_t> updatedMapPointIds;
    std::set<std::int64_t> updatedKeyFrameIds;
    std::set<std::int64_t> newKeyFrameIds;

    CameraPointer primaryCamera;
    CameraPointer secondaryCamera;
    CameraPointer depthCamera;
    bool depthAligned = false;
    const std::shared_ptr<ImageToolCaches> caches = std::make_shared<ImageToolCaches>();
    // Entry i maps camera i's coordinates into the primary camera's.
    std::vector<util::SE3d> cameraOffsets;
    tracker::FrameSet::FrameList scratchFrames;
};

} // namespace slam

#endif
