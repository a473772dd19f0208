#ifndef ORVANTA_RECONSTRUCTION_WORKER_RECONSTRUCTION_H
#define ORVANTA_RECONSTRUCTION_WORKER_RECONSTRUCTION_H

// Dense reconstruction in the background: fed the mapper's outputs, it
// builds meshes on a worker of its own. All calls come from one thread.
// This build has no implementation; `useReconstruction` is refused when the
// SLAM pipeline is built.

#include <memory>

namespace orvanta::mapping {
struct MapperOutput;
struct KeyFrame;
} // namespace orvanta::mapping

namespace reconstruction {

struct Mesh;

class Reconstruction {
public:
    virtual ~Reconstruction() = default;
    // Only while not busy (or right after waitUntilIdle).
    virtual void updateKeyFrames(std::shared_ptr<orvanta::mapping::MapperOutput> output) = 0;
    virtual void addKeyFrame(const orvanta::mapping::KeyFrame &keyFrame) = 0;
    // Null before the first build has ended.
    virtual std::shared_ptr<const Mesh> getMesh() = 0;
    virtual bool isBusy() = 0;
    virtual void waitUntilIdle() = 0;
};

} // namespace reconstruction

#endif
