#include "odometry/records/map_view_debug.h"

#include "slam/pipeline/map_view_file.h"

namespace odometry {
namespace {

class MapViewForwarder final : public DebugPublisher {
public:
    explicit MapViewForwarder(slam::MapViewFile &file) : file(file) {}
    slam::DebugPublisher *slamPublisher(int side) override { return &file.publisher(side); }

private:
    slam::MapViewFile &file;
};

class MapViewDebugImpl final : public MapViewDebug {
public:
    explicit MapViewDebugImpl(const std::string &path) : file(slam::MapViewFile::create(path)), publisher(*file) {
        debugApi.publisher = &publisher;
    }
    DebugAPI &api() override { return debugApi; }

private:
    std::unique_ptr<slam::MapViewFile> file;
    MapViewForwarder publisher;
    DebugAPI debugApi;
};

} // namespace

MapViewDebug::~MapViewDebug() = default;

std::unique_ptr<MapViewDebug> MapViewDebug::create(const std::string &path) {
    return std::make_unique<MapViewDebugImpl>(path);
}

} // namespace odometry
