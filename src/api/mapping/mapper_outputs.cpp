#include "api/mapping/mapper_impl.h"
#include "api/outputs/output_processor.h"

namespace slam {
namespace {

using orvanta::mapping::Frame;
using orvanta::mapping::MapperOutput;

using AnnouncedFrameSets = std::vector<std::shared_ptr<FrameSetWrapper>>;

// Runs when an output's task is released. The published frames of the key
// frames that the output announced first give up their images: that output
// and the copies made before keep theirs, later outputs copy frames without.
void releaseAnnouncedImages(MapperDelivery &delivery, const AnnouncedFrameSets &frameSets, bool finalMap) {
    std::lock_guard<std::mutex> lock(delivery.mutex);
    for (const std::shared_ptr<FrameSetWrapper> &frameSet : frameSets) {
        for (Frame *frame : {frameSet->primaryFrame.get(), frameSet->secondaryFrame.get(), frameSet->rgbFrame.get(),
                             frameSet->depthFrame.get()}) {
            if (frame) frame->image = nullptr;
        }
    }
    if (finalMap) {
        delivery.finalOutputDelivered = true;
        delivery.finalOutputReleased.notify_all();
    }
}

} // namespace

void MapperImpl::setMesh(std::shared_ptr<const reconstruction::Mesh> newMesh) {
    if (!newMesh || (mesh && mesh->mesh() == newMesh)) return;
    mesh = std::make_shared<MeshWrapper>(std::move(newMesh));
}

void MapperImpl::triggerCallback(bool finalMap) { publishOutput(finalMap); }

std::shared_ptr<const MapperOutput> MapperImpl::publishOutput(bool finalMap) {
    auto output = std::make_shared<MapperOutput>();
    output->finalMap = finalMap;
    auto map = std::make_shared<orvanta::mapping::Map>();
    {
        // The copies read the images that a completion may be dropping.
        std::lock_guard<std::mutex> lock(delivery->mutex);
        for (const auto &[id, published] : publishedKeyFrames) {
            auto keyFrame = std::make_shared<orvanta::mapping::KeyFrame>();
            keyFrame->id = id;
            keyFrame->frameSet = published.frameSet->clone();
            keyFrame->pointCloud = published.pointCloud;
            keyFrame->angularVelocity = published.angularVelocity;
            map->keyFrames.emplace_hint(map->keyFrames.end(), id, std::move(keyFrame));
        }
    }
    map->mapPoints = publishedMapPoints;
    output->map = std::move(map);
    output->mesh = mesh;
    output->updatedKeyFrames.assign(updatedKeyFrameIds.rbegin(), updatedKeyFrameIds.rend());
    output->updatedMapPoints.assign(updatedMapPointIds.begin(), updatedMapPointIds.end());

    // A new key frame removed again before this output has no frames left to
    // release.
    AnnouncedFrameSets announced;
    announced.reserve(newKeyFrameIds.size());
    for (const std::int64_t id : newKeyFrameIds) {
        const auto it = publishedKeyFrames.find(id);
        if (it != publishedKeyFrames.end()) announced.push_back(it->second.frameSet);
    }
    newKeyFrameIds.clear();
    updatedKeyFrameIds.clear();
    updatedMapPointIds.clear();

    // The task releases the images whenever it goes: after the session's
    // callback, when the output processor drops it, or at the end of this
    // call when nobody consumes outputs.
    auto task = std::make_shared<api::MapperOutputTask>();
    task->output = output;
    task->onRelease = [delivery = delivery, announced = std::move(announced), finalMap] {
        releaseAnnouncedImages(*delivery, announced, finalMap);
    };
    if (!outputProcessor.hasMapperCallback()) return output;
    if (finalMap) {
        std::lock_guard<std::mutex> lock(delivery->mutex);
        delivery->finalOutputHandedOver = true;
    }
    outputProcessor.addMapperOutput(std::move(task));
    return output;
}

void MapperImpl::waitForFinalOutput() {
    std::unique_lock<std::mutex> lock(delivery->mutex);
    // Nothing to wait for when the final output never reached the output
    // processor (no mapper callback, or it was never made).
    delivery->finalOutputReleased.wait(
        lock, [this] { return !delivery->finalOutputHandedOver || delivery->finalOutputDelivered; });
}

} // namespace slam
