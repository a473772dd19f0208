#include "slam/map/map_file.h"

#include "slam/map/map.h"
#include "slam/map/map_export.h"
#include "util/base/error.h"
#include "util/base/error_text.h"
#include "util/io/file_util.h"
#include "util/io/whole_file_writer.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>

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
    MapFileRequirements requirements;
    requirements.skipVersionCheck = skipVersionCheck;
    loadMap(map, path, requirements);
}

void loadMap(Map &map, const std::string &path, const MapFileRequirements &requirements) {
    const auto refuse = [&](const std::string &reason) {
        map.clear();
        throw std::runtime_error("Orvanta error: failed to read map from " + path + ": " + reason);
    };
    // A folder opens as a file but fails on the first read, with the C++
    // library's own words.
    if (util::isDirectory(path)) refuse(std::strerror(EISDIR));
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) refuse(errno != 0 ? std::strerror(errno) : "it cannot be opened");
    bool complete = false;
    try {
        complete = readMapBinary(map, file, requirements);
    } catch (const std::exception &error) {
        refuse(util::withoutErrorPrefix(error.what()));
    }
    if (!complete) refuse("the file ends before the map it describes (cut short, or a count beyond its end)");
}

void saveMap(const Map &map, const std::string &path) {
    ORVANTA_ASSERT(!path.empty(), 842);
    const bool sparse = asksForSparse(path);
    if (endsWith(path, ".csv")) return writePointCloudText(map, path, POINT_CLOUD_CSV, sparse);
    if (endsWith(path, ".ply")) return writePointCloudText(map, path, POINT_CLOUD_PLY, sparse);
    if (endsWith(path, ".pcd")) return writePointCloudText(map, path, POINT_CLOUD_PCD, sparse);
    const auto writeBinary = [&](const std::string &target, bool withPointClouds) {
        util::writeWholeFile(target, "map", true,
                             [&](std::ostream &stream) { return writeMapBinary(map, stream, withPointClouds); });
    };
    if (endsWith(path, "._")) {
        // A cloud to look at plus a map file small enough to load again.
        const std::string base = path.substr(0, path.size() - 2);
        writePointCloudText(map, base + ".pcd", POINT_CLOUD_PCD, sparse);
        writeBinary(base + ".bin", false);
        return;
    }
    writeBinary(path, true);
}

void checkMapSaveFolder(const std::string &path) {
    if (path.empty()) return;
    const std::string folder = std::filesystem::path(path).parent_path().string();
    if (folder.empty() || util::isDirectory(folder)) return;
    throw std::runtime_error("Orvanta error: cannot save the map to " + path + ": the folder " + folder +
                             " does not exist");
}

} // namespace slam
