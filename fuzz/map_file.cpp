// The binary map file through its reader, as a SLAM session loads a map
// named in its parameters.

#include "fuzz_input.h"
#include "slam/map/map.h"
#include "slam/map/map_file.h"

#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const auto map = slam::Map::build();
    bool loaded = false;
    fuzz::expectOwnErrorsOnly([&] {
        std::istringstream bytes(fuzz::textOf(data, size), std::ios::binary);
        loaded = slam::readMapBinary(*map, bytes, false);
    });
    // A refused file leaves nothing of itself behind.
    if (!loaded && (map->keyFrameCount() != 0 || map->mapPointCount() != 0 || map->cameraCount() != 0)) {
        std::fprintf(stderr, "a refused map file left records in the map\n");
        std::abort();
    }
    return 0;
}
