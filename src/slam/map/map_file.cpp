#include "slam/map/map_file.h"

#include "slam/map/map_export.h"
#include "util/base/error.h"

#include <fstream>

namespace slam {
namespace {

// Only the first occurrence counts, so a path that holds the suffix twice
// does not end in it by this test.
bool endsWith(const std::string &path, const std::string &suffix) {
    const std::size_t at = path.find(suffix);
    return at != std::string::npos && path.size() >= suffix.size() && at == path.size() - suffix.size();
}

// "map.sparse.ply": ".sparse." followed by a three-letter suffix.
bool asksForSparse(const std::string &path) {
    const std::string marker = ".sparse.";
    const std::size_t at = path.find(marker);
    return at != std::string::npos && path.size() >= 11 && at == path.size() - 11;
}

} // namespace

void loadMap(Map &map, const std::string &path, bool skipVersionCheck) {
    std::ifstream file(path, std::ios::binary);
    if (!file) util::throwError("failed to open %s for reading", path.c_str());
    if (!readMapBinary(map, file, skipVersionCheck)) util::throwError("failed to read map from %s", path.c_str());
}

void saveMap(const Map &map, const std::string &path) {
    ORVANTA_ASSERT(!path.empty(), 842);
    const bool sparse = asksForSparse(path);
    if (endsWith(path, ".csv")) return writePointCloudText(map, path, POINT_CLOUD_CSV, sparse);
    if (endsWith(path, ".ply")) return writePointCloudText(map, path, POINT_CLOUD_PLY, sparse);
    if (endsWith(path, ".pcd")) return writePointCloudText(map, path, POINT_CLOUD_PCD, sparse);
    if (endsWith(path, "._")) {
        // A cloud to look at plus a map file small enough to load again.
        const std::string base = path.substr(0, path.size() - 2);
        writePointCloudText(map, base + ".pcd", POINT_CLOUD_PCD, sparse);
        std::ofstream file(base + ".bin", std::ios::binary);
        if (!writeMapBinary(map, file, false)) util::throwError("failed to write map");
        return;
    }
    std::ofstream file(path, std::ios::binary);
    if (!file) util::throwError("failed to open %s for writing", path.c_str());
    if (!writeMapBinary(map, file, true)) util::throwError("failed to write map");
    file.close();
    if (!file) util::throwError("failed to write map");
}

} // namespace slam
