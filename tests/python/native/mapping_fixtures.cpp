// Test helper module orvanta_native_mapping_testing: mapping outputs for the
// Python tests, built from the engine's own public wrappers (frame sets over
// tracker frame sets, point clouds, meshes) as the mapper builds them, so that
// the bound classes are read over the real implementations without running
// SLAM; and the engine's own map-file load and save, for the tests of maps
// that sessions saved. The wrappers are hidden in liborvanta, so this module links its own
// copy of them; it is kept apart from orvanta_native_testing, whose users then
// load no second copy of engine code.

#include "python_callable.h"

#include "api/mapping/frame_set_wrapper.h"
#include "api/mapping/mapping_cameras.h"
#include "api/mapping/mesh_wrapper.h"
#include "api/mapping/point_cloud_wrapper.h"
#include "parameters/parameters.h"
#include "reconstruction/mesh/mesh.h"
#include "slam/map/map.h"
#include "slam/map/map_file.h"
#include "tracker/frame/frame_fixtures.h"
#include "tracker/frame/image.h"
#include "util/sensors/point_cloud.h"

#include <pybind11/stl.h>

#include <thread>

namespace py = pybind11;

namespace {

using orvanta::mapping::Frame;
using orvanta::mapping::KeyFrame;
using orvanta::mapping::Map;
using orvanta::mapping::MapperOutput;

constexpr int WIDTH = 64, HEIGHT = 48;

// `points` points (i, 2i, 3) with normals (0, 0, 1) and grey colours 10·i as
// asked; `colours` below `points` gives a cloud short of colours.
std::shared_ptr<orvanta::mapping::PointCloud> makePointCloud(int points, bool normals, int colours) {
    auto cloud = std::make_shared<util::PointCloud>();
    for (int i = 0; i < points; ++i) {
        cloud->positions.emplace_back(float(i), 2.0f * float(i), 3.0f);
        if (normals) cloud->normals.emplace_back(0.0f, 0.0f, 1.0f);
    }
    for (int i = 0; i < colours; ++i) cloud->colors.addRgb(std::uint8_t(10 * i), std::uint8_t(100), std::uint8_t(200));
    return std::make_shared<slam::PointCloudWrapper>(cloud);
}

// A unit square of two faces in the plane z = 1; normals per vertex when
// asked, and face normal indices only with `faceNormals`.
std::shared_ptr<orvanta::mapping::Mesh> makeMesh(bool normals, bool faceNormals, bool empty) {
    auto mesh = std::make_shared<reconstruction::Mesh>();
    if (!empty) {
        mesh->vertices = {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
        mesh->faceVertices = {{0, 1, 2}, {0, 2, 3}};
        if (normals) mesh->normals.assign(4, Eigen::Vector3f(0, 0, 1));
        if (normals && faceNormals) mesh->faceNormals = mesh->faceVertices;
    }
    return std::make_shared<slam::MeshWrapper>(mesh);
}

// The frames of one key frame: a grey primary image on `camera`, a depth
// image aligned with it when asked (value 2048 at the centre, 1/1024 m per
// unit), and the colour frame the primary image stands in for.
std::shared_ptr<slam::FrameSetWrapper> frameSetOn(std::shared_ptr<const orvanta::Camera> camera, bool withDepth,
                                                  bool withRgb) {
    odometry::Parameters parameters;
    test::SetBuilder builder;
    builder.add(test::greyBitmap(WIDTH, HEIGHT, 10));
    builder.build();
    if (withDepth) {
        std::shared_ptr<util::Bitmap> depth = test::depthBitmap(WIDTH, HEIGHT, 0);
        depth->getMat().at<std::uint16_t>(HEIGHT / 2, WIDTH / 2) = 2048;
        std::shared_ptr<tracker::DepthFrame> frame = tracker::DepthFrame::create(parameters);
        frame->reset(WIDTH, HEIGHT, 1.0 / 1024.0, true, nullptr, nullptr, Eigen::Matrix4d::Identity(), nullptr);
        frame->setDepthBitmap(depth, nullptr);
        builder.set.frames[0]->depthFrame = frame;
    }
    auto wrapper = std::make_shared<slam::FrameSetWrapper>(builder.set, camera, nullptr, camera, true,
                                                           std::make_shared<slam::ImageToolCaches>(),
                                                           slam::FrameSetWrapper::Motion{});
    if (!withRgb) wrapper->rgbFrame = nullptr;
    return wrapper;
}

std::shared_ptr<orvanta::mapping::FrameSet> makeFrameSet(bool distorted, bool withDepth, bool withRgb) {
    const std::shared_ptr<const orvanta::Camera> camera = distorted ? test::brownConrady(WIDTH, HEIGHT, 40.0, -0.1)
                                                                    : test::trackerCamera(WIDTH, HEIGHT, 40.0);
    return frameSetOn(camera, withDepth, withRgb);
}

// Key frames 2, 5 and 9 (given out of order), map points 1 and 4. Key frame
// 2 has a depth frame, features and a marker on its primary frame and a
// cloud of three points; 5 has an empty cloud; 9 none.
std::shared_ptr<MapperOutput> makeMapperOutput(bool withMesh, bool finalMap) {
    auto map = std::make_shared<Map>();
    for (const std::int64_t id : {9, 2, 5}) {
        auto keyFrame = std::make_shared<KeyFrame>();
        keyFrame->id = id;
        std::shared_ptr<slam::FrameSetWrapper> frames =
            frameSetOn(test::trackerCamera(WIDTH, HEIGHT, 40.0), id == 2, true);
        frames->primaryFrame->cameraPose.pose = test::poseAt(double(id), 0.0, 1.0);
        if (id == 2) {
            orvanta::FeaturePoint feature{};
            feature.id = 7;
            feature.pixelCoordinates = {3.0f, 4.0f};
            feature.position = {1.0, 2.0, 3.0};
            frames->primaryFrame->sparseFeatures = {feature, feature};
            frames->primaryFrame->sparseFeatures[1].id = 8;
            orvanta::mapping::VisualMarker marker;
            marker.id = 17;
            marker.size = 0.25f;
            marker.center = {10.0f, 11.0f};
            marker.corners = {{{1.0f, 2.0f}, {3.0f, 4.0f}, {5.0f, 6.0f}, {7.0f, 8.0f}}};
            marker.hasPose = true;
            marker.pose.position = {0.0, 0.0, 2.0};
            marker.pose.orientation = {0.0, 0.0, 0.0, 1.0};
            frames->primaryFrame->visualMarkers = {marker};
        }
        keyFrame->frameSet = frames;
        if (id == 2) keyFrame->pointCloud = makePointCloud(3, true, 3);
        if (id == 5) keyFrame->pointCloud = makePointCloud(0, false, 0);
        keyFrame->angularVelocity = {0.1 * double(id), 0.2, 0.3};
        map->keyFrames.emplace(id, keyFrame);
    }
    map->mapPoints.emplace(4, orvanta::Vector3d{4.0, 5.0, 6.0});
    map->mapPoints.emplace(1, orvanta::Vector3d{1.0, 2.0, 3.0});

    auto output = std::make_shared<MapperOutput>();
    output->map = map;
    output->updatedKeyFrames = {9, 5, 2};
    output->updatedMapPoints = {1, 4};
    if (withMesh) output->mesh = makeMesh(true, true, false);
    output->finalMap = finalMap;
    return output;
}

// Hands `output` to a mapper callback made for `callable`, on a thread of its
// own as the engine's delivery thread does.
void deliverMapperOutput(const py::function &callable, const std::shared_ptr<MapperOutput> &output) {
    const orvanta_python::MapperCallback callback = orvanta_python::mapperForwarder(callable);
    py::gil_scoped_release released;
    std::thread delivery([&] { callback(output); });
    delivery.join();
}

// Loads the map file at `source` and saves the loaded map to `target` (its
// ending chooses the format, as for a session's save path).
void resaveMap(const std::string &source, const std::string &target) {
    const std::unique_ptr<slam::Map> map = slam::Map::build();
    slam::loadMap(*map, source, false);
    slam::saveMap(*map, target);
}

} // namespace

PYBIND11_MODULE(orvanta_native_mapping_testing, module) {
    py::module_::import("orvanta_native");
    module.def("makePointCloud", &makePointCloud, py::arg("points"), py::arg("normals"), py::arg("colours"));
    module.def("makeMesh", &makeMesh, py::arg("normals") = true, py::arg("faceNormals") = true,
               py::arg("empty") = false);
    module.def("makeFrameSet", &makeFrameSet, py::arg("distorted") = false, py::arg("withDepth") = true,
               py::arg("withRgb") = true);
    module.def("makeMapperOutput", &makeMapperOutput, py::arg("withMesh") = true, py::arg("finalMap") = false);
    module.def("deliverMapperOutput", &deliverMapperOutput, py::arg("callable"), py::arg("output"));
    module.def("resaveMap", &resaveMap, py::arg("source"), py::arg("target"));
}
