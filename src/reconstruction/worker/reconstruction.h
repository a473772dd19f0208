#ifndef ORVANTA_RECONSTRUCTION_WORKER_RECONSTRUCTION_H
#define ORVANTA_RECONSTRUCTION_WORKER_RECONSTRUCTION_H

// Dense reconstruction in the background: fed the published SLAM map after
// each step, it meshes its key frames on a worker thread of its own ("dense
// reconstruction") and publishes each finished mesh. All calls come from
// one thread (the SLAM thread). With a mesh output path, the last mesh is
// exported as OBJ when the object goes.

#include "reconstruction/fusion/texturer.h"
#include "reconstruction/records/map_record.h"

#include <memory>

namespace odometry {
struct ParametersSlam;
}

namespace reconstruction {

struct Mesh;

class Reconstruction {
public:
    virtual ~Reconstruction() = default;
    // Only while not busy (or right after waitUntilIdle).
    virtual void updateKeyFrames(std::shared_ptr<const MapRecord> map) = 0;
    // Keeps a copy of the key frame's colour image (once per id; nothing
    // when `colourImage` is null) for the builds of later hand-overs. Throws
    // x:93 without a colour frame.
    virtual void addKeyFrame(const KeyFrameRecord &keyFrame,
                             const std::shared_ptr<const util::Bitmap> &colourImage) = 0;
    // Null before the first build has ended.
    virtual std::shared_ptr<const Mesh> getMesh() = 0;
    // From a hand-over of key frames until their mesh is published.
    virtual bool isBusy() = 0;
    virtual void waitUntilIdle() = 0;

    // Null when dense reconstruction is off. The settings are copied; with
    // texturing on, `buildTexturer` makes the texturing (refused without).
    static std::unique_ptr<Reconstruction> create(const odometry::ParametersSlam &parameters,
                                                  const TexturerBuilder &buildTexturer = {});
};

} // namespace reconstruction

#endif
