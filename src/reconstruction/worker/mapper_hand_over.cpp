/*
 * Offers the newest key frame's image first, then hands over the whole map if no build stands in
 * the way.
 */
#include "reconstruction/worker/mapper_hand_over.h"

#include "reconstruction/worker/reconstruction.h"

#include <utility>

namespace reconstruction {

void handOverMap(Reconstruction &reconstruction, const HandOverSettings &settings,
                 std::shared_ptr<const MapRecord> map) {
    if (!map) return;
    // Done before the busy check, so the image is kept even when this map is dropped below.
    if (settings.texturing && !map->keyFrames.empty()) {
        const auto &[id, newest] = *map->keyFrames.rbegin();
        const auto image = map->newColourImages.find(id);
        if (newest) reconstruction.addKeyFrame(*newest, image == map->newColourImages.end() ? nullptr : image->second);
    }
    if (reconstruction.isBusy()) {
        if (!(map->finalMap && settings.hasMeshOutputPath)) return;
        reconstruction.waitUntilIdle();
    }
    reconstruction.updateKeyFrames(std::move(map));
}

} // namespace reconstruction
