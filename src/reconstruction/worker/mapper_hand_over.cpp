#include "reconstruction/worker/mapper_hand_over.h"

#include "reconstruction/worker/reconstruction.h"

#include "orvanta/mapping.h"

#include <utility>

namespace reconstruction {

void handOverMapperOutput(Reconstruction &reconstruction, const HandOverSettings &settings,
                          std::shared_ptr<orvanta::mapping::MapperOutput> output) {
    if (!output) return;
    const orvanta::mapping::Map *map = output->map.get();
    if (settings.texturing && map && !map->keyFrames.empty()) {
        const auto &newest = map->keyFrames.rbegin()->second;
        if (newest) reconstruction.addKeyFrame(*newest);
    }
    if (reconstruction.isBusy()) {
        if (!(output->finalMap && settings.hasMeshOutputPath)) return;
        reconstruction.waitUntilIdle();
    }
    reconstruction.updateKeyFrames(std::move(output));
}

} // namespace reconstruction
