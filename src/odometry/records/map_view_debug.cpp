/*
 * Connects the odometry's debug hooks to two optional files, a map view and a track log. An empty
 * path leaves its file out, and the matching hook then does nothing or returns null. The owner
 * object holds the files, the publisher that forwards to them and the connection struct handed
 * out.
 */
#include "odometry/records/map_view_debug.h"

#include "slam/pipeline/map_view_file.h"
#include "util/io/json_lines_file.h"

#include <nlohmann/json.hpp>

namespace odometry {
namespace {

// One line per frame set: {"frame", "time", "tracks": [{"id", "views":
// [{"camera", "pixel": [x, y]}]}]}, only the views the filter can use.
class TrackLog {
public:
    explicit TrackLog(const std::string &path) : file(path, "the track log") {}

    void write(int frameNumber, double time, const std::vector<tracker::Feature> &features) {
        nlohmann::json tracks = nlohmann::json::array();
        for (const tracker::Feature &feature : features) {
            nlohmann::json views = nlohmann::json::array();
            for (int v = 0; v < 2; ++v) {
                if (!feature.isValidView(v)) continue;
                // In this JSON library a braced list of pairs that each start with a string
                // becomes an object, while the two bare numbers become an array.
                views.push_back({{"camera", feature.frameIndex[v]},
                                 {"pixel", {double(feature.point[v].x), double(feature.point[v].y)}}});
            }
            // A feature without a usable view is left out, but the frame's line is written even
            // when no track remains.
            if (!views.empty()) tracks.push_back({{"id", feature.id}, {"views", std::move(views)}});
        }
        file.write({{"frame", frameNumber}, {"time", time}, {"tracks", std::move(tracks)}});
    }

private:
    util::JsonLinesFile file;
};

class DebugFilesPublisher final : public DebugPublisher {
public:
    DebugFilesPublisher(slam::MapViewFile *file, TrackLog *tracks) : file(file), tracks(tracks) {}
    slam::DebugPublisher *slamPublisher(int side) override { return file ? &file->publisher(side) : nullptr; }
    void onTrackerOutput(int frameNumber, double time, const std::vector<tracker::Feature> &features) override {
        if (tracks) tracks->write(frameNumber, time, features);
    }

private:
    // Borrowed from the owner object; either may be null.
    slam::MapViewFile *file;
    TrackLog *tracks;
};

class MapViewDebugImpl final : public MapViewDebug {
public:
    MapViewDebugImpl(const std::string &mapViewPath, const std::string &trackLogPath)
        : file(mapViewPath.empty() ? nullptr : slam::MapViewFile::create(mapViewPath)),
          tracks(trackLogPath.empty() ? nullptr : std::make_unique<TrackLog>(trackLogPath)),
          publisher(file.get(), tracks.get()) {
        debugApi.publisher = &publisher;
    }
    DebugAPI &api() override { return debugApi; }

private:
    // The publisher takes raw pointers to both files, so they must stay declared before it: built
    // earlier, destroyed later.
    std::unique_ptr<slam::MapViewFile> file;
    std::unique_ptr<TrackLog> tracks;
    DebugFilesPublisher publisher;
    DebugAPI debugApi;
};

} // namespace

MapViewDebug::~MapViewDebug() = default;

std::unique_ptr<MapViewDebug> MapViewDebug::create(const std::string &mapViewPath, const std::string &trackLogPath) {
    return std::make_unique<MapViewDebugImpl>(mapViewPath, trackLogPath);
}

} // namespace odometry
