#ifndef ORVANTA_RECONSTRUCTION_FUSION_SYNC_RECONSTRUCTION_H
#define ORVANTA_RECONSTRUCTION_FUSION_SYNC_RECONSTRUCTION_H

// Key frames in, one triangle mesh out, in a single call: depth samples from
// the key frames' point clouds are fused into an adaptive tree, its zero
// level is extracted, smoothed, coloured, scored and filtered. Each call
// starts from nothing; only the key-frame image cache of texturing and the
// random generator carry over. Not thread-safe.

#include "reconstruction/fusion/fusion_settings.h"
#include "reconstruction/fusion/key_frame_input.h"
#include "reconstruction/fusion/texturer.h"

#include <memory>
#include <vector>

namespace reconstruction {

struct Mesh;

class SyncReconstruction {
public:
    virtual ~SyncReconstruction() = default;
    // Clears the mesh and fills it from the key frames (in list order).
    virtual void reconstruct(const std::vector<KeyFrameInput> &keyFrames, Mesh &mesh) = 0;

    // With texturing on, `buildTexturer` makes the texturing; without one
    // the call fails.
    static std::unique_ptr<SyncReconstruction> create(const FusionSettings &settings,
                                                      const TexturerBuilder &buildTexturer = {});
};

} // namespace reconstruction

#endif
