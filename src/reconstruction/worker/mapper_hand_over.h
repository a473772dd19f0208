#ifndef ORVANTA_RECONSTRUCTION_WORKER_MAPPER_HAND_OVER_H
#define ORVANTA_RECONSTRUCTION_WORKER_MAPPER_HAND_OVER_H

// How SLAM's mapper hands each of its outputs to dense reconstruction, on
// the thread that publishes it, before the output reaches the user.

#include <memory>

namespace orvanta::mapping {
struct MapperOutput;
}

namespace reconstruction {

class Reconstruction;

struct HandOverSettings {
    // Keep the newest key frame's colour image for texturing.
    bool texturing = false;
    // The final map is meshed (waiting for a running build) so that the
    // exported mesh has every key frame.
    bool hasMeshOutputPath = false;
};

// While a build runs, outputs are dropped, except a final one with a mesh
// output path, which waits.
void handOverMapperOutput(Reconstruction &reconstruction, const HandOverSettings &settings,
                          std::shared_ptr<orvanta::mapping::MapperOutput> output);

} // namespace reconstruction

#endif
