// Dense reconstruction of a synthetic room (4 × 3 × 2.5 m, seen from a
// camera walking round inside it), 50 and 200 key frames of 5,000 points
// each: the time of each stage (sample collection and sort, tree, fusion,
// extraction, smoothing, vertex attributes), the whole synchronous
// reconstruction with the triangles it makes and their RMS distance to the
// room's planes, the process's peak memory, and the hand-over of the published map as
// the SLAM thread pays it. Beside it, on the same frames: Open3D's scalable
// TSDF integration plus marching cubes with voxels of 2 h (when the build
// found Open3D). Textured, on the same walk with a colour image per key
// frame: the whole reconstruction and the processor time its texturing takes
// in each of its three steps (the triangles' image sources, the texture coordinates
// and blending of the kept faces, the texture's copy into the mesh).

#include "parameters/parameters.h"
#include "reconstruction/fusion/atlas_texturer.h"
#include "reconstruction/fusion/cloud_samples.h"
#include "reconstruction/fusion/sample_tree.h"
#include "reconstruction/fusion/surface_smoothing.h"
#include "reconstruction/fusion/sync_reconstruction.h"
#include "reconstruction/fusion/vertex_attributes.h"
#include "reconstruction/mesh/mesh.h"
#include "reconstruction/worker/mapper_hand_over.h"
#include "reconstruction/worker/reconstruction.h"

#include "support/reconstruction_scenes.h"

#include <benchmark/benchmark.h>

#ifdef ORVANTA_BENCH_OPEN3D
#include <open3d/camera/PinholeCameraIntrinsic.h>
#include <open3d/geometry/Image.h>
#include <open3d/geometry/RGBDImage.h>
#include <open3d/geometry/TriangleMesh.h>
#include <open3d/pipelines/integration/ScalableTSDFVolume.h>
#endif

#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bench_dense_reconstruction {

namespace {

constexpr double H = 0.05;
const test::BoxSurface ROOM(Eigen::Vector3d(-2.0, -1.5, 0.0), Eigen::Vector3d(2.0, 1.5, 2.5), true);

test::KeyFrameOptions frameOptions() {
    test::KeyFrameOptions options;
    options.width = 100;
    options.height = 50;
    options.focal = 60.0;
    return options;
}

// The camera walks an ellipse inside the room, looking outwards and a
// little up and down.
std::vector<Eigen::Isometry3d> walkPoses(int count) {
    std::vector<Eigen::Isometry3d> poses;
    for (int i = 0; i < count; ++i) {
        const double angle = 2.0 * M_PI * i / count;
        const Eigen::Vector3d eye(0.8 * std::cos(angle), 0.5 * std::sin(angle), 1.2 + 0.2 * std::sin(3 * angle));
        const Eigen::Vector3d target(3.0 * std::cos(angle + 0.6), 3.0 * std::sin(angle + 0.6),
                                     1.2 + 0.8 * std::cos(2 * angle));
        poses.push_back(test::lookAt(eye, target));
    }
    return poses;
}

struct Frames {
    std::vector<Eigen::Isometry3d> poses;
    std::vector<reconstruction::KeyFrameInput> inputs;
};

// With `colourImages`, each key frame also has the image of its camera,
// showing colours that vary smoothly over the walls.
const Frames &frames(int count, bool colourImages = false) {
    static std::map<std::pair<int, bool>, Frames> cache;
    Frames &entry = cache[{count, colourImages}];
    if (entry.inputs.empty()) {
        test::KeyFrameOptions options = frameOptions();
        if (colourImages) {
            options.colourImage = true;
            options.colourOf = test::smoothColour;
        }
        entry.poses = walkPoses(count);
        for (int i = 0; i < count; ++i) {
            entry.inputs.push_back(test::makeKeyFrame(i + 1, ROOM, entry.poses[std::size_t(i)], options));
        }
    }
    return entry;
}

double peakMemoryMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
}

double rmsToRoom(const std::vector<Eigen::Vector3d> &vertices) {
    double sum = 0.0;
    for (const Eigen::Vector3d &v : vertices) sum += ROOM.distance(v) * ROOM.distance(v);
    return vertices.empty() ? 0.0 : std::sqrt(sum / double(vertices.size()));
}

// The stages in the order a reconstruction runs them, each one's input made
// by the stages before it.
struct Stages {
    explicit Stages(int count) : keyFrames(frames(count)), tree(settings) {}

    void collect() {
        samples.clear();
        for (const auto &input : keyFrames.inputs) {
            const Eigen::Matrix4f m = input.record->pose.matrix().cast<float>();
            reconstruction::appendCloudSamples(*input.record->pointCloud, m, settings, {}, samples);
        }
    }
    void fuse() {
        std::vector<reconstruction::FusionPoint> points;
        const auto spacing = [](std::uint32_t i, std::uint32_t n) { return float(i) / float(n); };
        for (const reconstruction::Sample &s : samples) {
            const std::int32_t n = tree.deepestCellDepth(s.position);
            reconstruction::fusionPoints(s, n, tree.cellEdge(n), settings, spacing, points);
            for (const auto &point : points) tree.fuseSample(point.position, point.offset, point.weight);
        }
    }
    void attributes() {
        for (const auto &v : surface.vertices) {
            benchmark::DoNotOptimize(
                reconstruction::vertexAttributes(Eigen::Vector3f(v[0], v[1], v[2]), tree, settings.minHalfCell));
        }
    }

    const Frames &keyFrames;
    reconstruction::FusionSettings settings;
    std::vector<reconstruction::Sample> samples;
    reconstruction::PointIndex index;
    reconstruction::SampleTree tree;
    isoOctree::Octree<float>::Surface surface;
    reconstruction::VertexAdjacency adjacency;
};

enum class Stage { COLLECT, SORT, TREE, FUSION, EXTRACTION, SMOOTHING, ATTRIBUTES };

void runStage(benchmark::State &state, Stage stage) {
    Stages stages(int(state.range(0)));
    const auto upTo = [&](Stage last) {
        if (last >= Stage::COLLECT) stages.collect();
        if (last >= Stage::SORT) stages.index.build(stages.samples);
        if (last >= Stage::TREE) stages.tree.build(stages.index, stages.samples);
        if (last >= Stage::FUSION) stages.fuse();
        if (last >= Stage::EXTRACTION) stages.tree.extractSurface(stages.surface);
        if (last >= Stage::SMOOTHING) reconstruction::smoothSurface(stages.surface, stages.tree, stages.adjacency);
    };
    if (stage > Stage::COLLECT) upTo(Stage(int(stage) - 1));
    const isoOctree::Octree<float>::Surface extracted = stages.surface;
    for (auto _ : state) {
        switch (stage) {
        case Stage::COLLECT: stages.collect(); break;
        case Stage::SORT: stages.index.build(stages.samples); break;
        case Stage::TREE: stages.tree.build(stages.index, stages.samples); break;
        case Stage::FUSION:
            state.PauseTiming();
            stages.tree.build(stages.index, stages.samples);
            state.ResumeTiming();
            stages.fuse();
            break;
        case Stage::EXTRACTION: stages.tree.extractSurface(stages.surface); break;
        case Stage::SMOOTHING:
            state.PauseTiming();
            stages.surface = extracted;
            state.ResumeTiming();
            reconstruction::smoothSurface(stages.surface, stages.tree, stages.adjacency);
            break;
        case Stage::ATTRIBUTES: stages.attributes(); break;
        }
    }
    state.counters["samples"] = double(stages.samples.size());
    state.counters["cells"] = double(stages.tree.cells().size());
}

void BM_Stage_SampleCollection(benchmark::State &state) { runStage(state, Stage::COLLECT); }
void BM_Stage_SampleSort(benchmark::State &state) { runStage(state, Stage::SORT); }
void BM_Stage_Tree(benchmark::State &state) { runStage(state, Stage::TREE); }
void BM_Stage_Fusion(benchmark::State &state) { runStage(state, Stage::FUSION); }
void BM_Stage_Extraction(benchmark::State &state) { runStage(state, Stage::EXTRACTION); }
void BM_Stage_Smoothing(benchmark::State &state) { runStage(state, Stage::SMOOTHING); }
void BM_Stage_Attributes(benchmark::State &state) { runStage(state, Stage::ATTRIBUTES); }

void BM_Reconstruction(benchmark::State &state) {
    const Frames &keyFrames = frames(int(state.range(0)));
    reconstruction::FusionSettings settings;
    settings.minTriangleScore = 0.0f; // drops the shell behind the walls
    auto sync = reconstruction::SyncReconstruction::create(settings);
    reconstruction::Mesh mesh;
    for (auto _ : state) sync->reconstruct(keyFrames.inputs, mesh);
    std::vector<Eigen::Vector3d> used;
    for (const auto &face : mesh.faceVertices) {
        for (std::uint32_t v : face) used.push_back(mesh.vertices[v].cast<double>());
    }
    state.counters["triangles"] = double(mesh.faceCount());
    state.counters["rmsInH"] = rmsToRoom(used) / H;
    state.counters["peakMiB"] = peakMemoryMiB();
}

// The atlas texturer, its time per step added up.
class TimedTexturer : public reconstruction::Texturer {
public:
    struct Times {
        double sources = 0.0, faces = 0.0, texture = 0.0;
    };
    TimedTexturer(const reconstruction::FusionSettings &settings, Times &times)
        : texturer(reconstruction::createAtlasTexturer(settings)), times(times) {}

    void addKeyFrame(std::int32_t id, const util::Bitmap &image) override { texturer->addKeyFrame(id, image); }
    void removeKeyFrame(std::int32_t id) override { texturer->removeKeyFrame(id); }
    std::vector<std::int32_t> selectKeyFramesToRemove(std::size_t limit) override {
        return texturer->selectKeyFramesToRemove(limit);
    }
    void prepare(const reconstruction::TexturingScene &scene) override {
        timed(times.sources, [&] { texturer->prepare(scene); });
    }
    bool textureTriangle(std::size_t triangle, bool keep, reconstruction::Mesh &mesh) override {
        bool kept = false;
        timed(times.faces, [&] { kept = texturer->textureTriangle(triangle, keep, mesh); });
        return kept;
    }
    void finish(reconstruction::Mesh &mesh) override {
        timed(times.texture, [&] { texturer->finish(mesh); });
    }

private:
    // The calling thread's processor time, in milliseconds: the figures
    // hold on a busy machine too.
    static double threadMilliseconds() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) * 1e3 + double(now.tv_nsec) * 1e-6;
    }
    template <class Call>
    static void timed(double &total, const Call &call) {
        const double start = threadMilliseconds();
        call();
        total += threadMilliseconds() - start;
    }

    std::unique_ptr<reconstruction::Texturer> texturer;
    Times &times;
};

void BM_TexturedReconstruction(benchmark::State &state) {
    const Frames &keyFrames = frames(int(state.range(0)), true);
    reconstruction::FusionSettings settings;
    settings.minTriangleScore = 0.0f;
    settings.texturing = true;
    TimedTexturer::Times times;
    auto sync = reconstruction::SyncReconstruction::create(
        settings, [&times](const auto &own) { return std::make_unique<TimedTexturer>(own, times); });
    reconstruction::Mesh mesh;
    for (auto _ : state) sync->reconstruct(keyFrames.inputs, mesh);
    const double runs = double(state.iterations());
    state.counters["triangles"] = double(mesh.faceCount());
    state.counters["sourcesMs"] = times.sources / runs;
    state.counters["facesMs"] = times.faces / runs;
    state.counters["textureCopyMs"] = times.texture / runs;
    state.counters["textureMiB"] = double(mesh.texture.total() * mesh.texture.elemSize()) / (1024.0 * 1024.0);
    state.counters["peakMiB"] = peakMemoryMiB();
}

// What the SLAM thread pays per published map while the worker is idle:
// the list of the key-frame records (the build runs on the worker).
void BM_HandOver(benchmark::State &state) {
    const Frames &keyFrames = frames(int(state.range(0)));
    odometry::ParametersSlam parameters;
    parameters.useReconstruction = true;
    auto reconstruction = reconstruction::Reconstruction::create(parameters);
    for (auto _ : state) {
        state.PauseTiming();
        reconstruction->waitUntilIdle();
        const auto map = test::mapRecord(keyFrames.inputs);
        state.ResumeTiming();
        reconstruction::handOverMap(*reconstruction, {}, map);
    }
    reconstruction->waitUntilIdle();
}

#ifdef ORVANTA_BENCH_OPEN3D
// The same frames as z-depth images, the input Open3D's integration takes.
std::vector<std::shared_ptr<open3d::geometry::RGBDImage>> depthImages(const Frames &keyFrames) {
    const test::KeyFrameOptions options = frameOptions();
    std::vector<std::shared_ptr<open3d::geometry::RGBDImage>> images;
    for (const Eigen::Isometry3d &pose : keyFrames.poses) {
        open3d::geometry::Image colour, depth;
        colour.Prepare(options.width, options.height, 3, 1);
        depth.Prepare(options.width, options.height, 1, 4);
        for (int v = 0; v < options.height; ++v) {
            for (int u = 0; u < options.width; ++u) {
                const Eigen::Vector3d ray = Eigen::Vector3d((u + 0.5 - options.width / 2.0) / options.focal,
                                                            (v + 0.5 - options.height / 2.0) / options.focal, 1.0);
                const auto hit = ROOM.cast(pose.translation(), (pose.linear() * ray).normalized());
                *depth.PointerAt<float>(u, v) = hit ? float((pose.inverse() * hit->point).z()) : 0.0f;
            }
        }
        images.push_back(std::make_shared<open3d::geometry::RGBDImage>(colour, depth));
    }
    return images;
}

void BM_Open3dTsdfAndMarchingCubes(benchmark::State &state) {
    const Frames &keyFrames = frames(int(state.range(0)));
    const auto images = depthImages(keyFrames);
    const test::KeyFrameOptions options = frameOptions();
    // Pixel centres at (u + 0.5): the principal point half a pixel back.
    const open3d::camera::PinholeCameraIntrinsic intrinsic(options.width, options.height, options.focal, options.focal,
                                                           options.width / 2.0 - 0.5, options.height / 2.0 - 0.5);
    std::shared_ptr<open3d::geometry::TriangleMesh> mesh;
    for (auto _ : state) {
        open3d::pipelines::integration::ScalableTSDFVolume volume(
            2 * H, 4 * 2 * H, open3d::pipelines::integration::TSDFVolumeColorType::NoColor);
        for (std::size_t i = 0; i < images.size(); ++i) {
            volume.Integrate(*images[i], intrinsic, keyFrames.poses[i].inverse().matrix());
        }
        mesh = volume.ExtractTriangleMesh();
    }
    state.counters["triangles"] = double(mesh->triangles_.size());
    state.counters["rmsInH"] = rmsToRoom(mesh->vertices_) / H;
    state.counters["peakMiB"] = peakMemoryMiB();
}
BENCHMARK(BM_Open3dTsdfAndMarchingCubes)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_Stage_SampleCollection)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage_SampleSort)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage_Tree)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage_Fusion)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage_Extraction)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage_Smoothing)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage_Attributes)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reconstruction)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TexturedReconstruction)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
// Each hand-over starts a build, which the next one waits for.
BENCHMARK(BM_HandOver)->Arg(50)->Arg(200)->Iterations(10)->Unit(benchmark::kMicrosecond);

} // namespace

} // namespace bench_dense_reconstruction
