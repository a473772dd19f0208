#ifndef ORVANTA_RECONSTRUCTION_WORKER_MAPPER_HAND_OVER_H
#define ORVANTA_RECONSTRUCTION_WORKER_MAPPER_HAND_OVER_H

// How the SLAM pipeline hands each published map to dense reconstruction,
// on the thread that publishes it, before the session's mapper output is
// delivered.

#include "reconstruction/records/map_record.h"

#include <memory>

namespace reconstruction {

class Reconstruction;

struct HandOverSettings {
    // Keep the newest key frame's colour image for texturing.
    bool texturing = false;
    // The final map is meshed (waiting for a running build) so that the
    // exported mesh has every key frame.
    bool hasMeshOutputPath = false;
};

// While a build runs, maps are dropped, except a final one with a mesh
// output path, which waits.
void handOverMap(Reconstruction &reconstruction, const HandOverSettings &settings,
                 std::shared_ptr<const MapRecord> map);

} // namespace reconstruction

#endif
