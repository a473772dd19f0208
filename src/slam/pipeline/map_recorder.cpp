/*
 * Turns kept key frames into read-only records and assembles them into the map that each publish
 * returns. A record is built by makeRecord, enters the entries table through keep, and is from
 * then on compared with the live map by publish, which replaces or removes it. Records are shared
 * by pointer with maps already given out, so a moved key frame gets a new object instead of an
 * edit. Colour images wait in newColourImages from keep until the next publish, which empties that
 * table.
 */
#include "slam/pipeline/map_recorder.h"

#include "slam/map/map.h"
#include "tracker/frame/frame_set.h"
#include "util/image/bitmap.h"

#include <cstdint>
#include <map>

namespace slam {
namespace {

using reconstruction::KeyFrameRecord;

bool samePose(const util::SE3d &a, const util::SE3d &b) {
    // Exact comparison: any change, however small, re-poses the key frame
    // (and a NaN never matches).
    return a.translation().x() == b.translation().x() && a.translation().y() == b.translation().y() &&
           a.translation().z() == b.translation().z() && a.rotation().x() == b.rotation().x() &&
           a.rotation().y() == b.rotation().y() && a.rotation().z() == b.rotation().z() &&
           a.rotation().w() == b.rotation().w();
}

class MapRecorderImpl final : public MapRecorder {
public:
    std::shared_ptr<const KeyFrameRecord> makeRecord(const KeyFrame &keyFrame,
                                                     const tracker::FrameSet &frameSet) override {
        // The count is checked before frame 0 is asked for. An empty frame set gives null here,
        // which leaves the camera open for a later call; records made until then carry a null
        // camera.
        const std::shared_ptr<const tracker::Camera> first =
            frameSet.vioFrameCount(scratchFrames) > 0 ? frameSet.vioFrameShared(0, scratchFrames) : nullptr;
        // The published frames keep the first camera model they were given.
        if (!camera) camera = first;
        auto record = std::make_shared<KeyFrameRecord>();
        record->id = keyFrame.id;
        record->pose = keyFrame.pose;
        record->hasPrimaryFrame = frameSet.vioFrameBitmap(0) != nullptr;
        record->hasColourFrame = frameSet.vioFrameColorBitmap(0, scratchFrames) != nullptr;
        record->camera = camera;
        record->pointCloud = keyFrame.pointCloud;
        return record;
    }

    void keep(std::shared_ptr<const KeyFrameRecord> record, const tracker::FrameSet &frameSet) override {
        // Id and pose are copied out first because the record is moved into its entry below and
        // can't be read through this pointer afterwards.
        const std::int64_t id = record->id;
        const util::SE3d pose = record->pose;
        const auto [entry, added] = entries.try_emplace(id);
        entry->second.record = std::move(record);
        if (added) entry->second.comparedPose = pose;
        const std::shared_ptr<util::Bitmap> colour = frameSet.vioFrameColorBitmap(0, scratchFrames);
        if (colour) {
            newColourImages[id] = colour;
        } else {
            // Without this, an image kept earlier for the same id and not yet published would go
            // out with the record that has just replaced its own.
            newColourImages.erase(id);
        }
    }

    std::shared_ptr<const reconstruction::MapRecord> publish(const Map &map, bool finalMap) override {
        auto published = std::make_shared<reconstruction::MapRecord>();
        published->finalMap = finalMap;
        for (auto it = entries.begin(); it != entries.end();) {
            const std::int64_t id = it->first;
            // Looked up by id: the map may hold key frames that were never
            // published (those of a loaded map).
            const KeyFrame *keyFrame = map.findKeyFrame(static_cast<int>(id), false);
            if (!keyFrame) {
                it = entries.erase(it);
                continue;
            }
            Entry &entry = it->second;
            if (!samePose(entry.comparedPose, keyFrame->pose)) {
                entry.comparedPose = keyFrame->pose;
                // The new pointer is also the signal: the mapper recognises a moved key frame by
                // its record being another object, so a key frame that has not moved must keep the
                // one it has.
                auto moved = std::make_shared<KeyFrameRecord>(*entry.record);
                moved->pose = keyFrame->pose;
                entry.record = std::move(moved);
            }
            published->keyFrames.emplace_hint(published->keyFrames.end(), id, entry.record);
            ++it;
        }
        // Only this map holds the new key frames' images.
        for (auto &[id, image] : newColourImages) {
            // A key frame can be kept and then lost by the map before this call; its image is
            // skipped here and released by the clear below.
            if (published->keyFrames.count(id)) published->newColourImages.emplace(id, std::move(image));
        }
        newColourImages.clear();
        return published;
    }

private:
    struct Entry {
        std::shared_ptr<const KeyFrameRecord> record;
        // The map pose the record was last compared with.
        util::SE3d comparedPose;
    };

    std::map<std::int64_t, Entry> entries;
    std::map<std::int64_t, std::shared_ptr<const util::Bitmap>> newColourImages;
    std::shared_ptr<const tracker::Camera> camera;
    tracker::FrameSet::FrameList scratchFrames;
};

} // namespace

std::unique_ptr<MapRecorder> MapRecorder::create() { return std::make_unique<MapRecorderImpl>(); }

} // namespace slam
