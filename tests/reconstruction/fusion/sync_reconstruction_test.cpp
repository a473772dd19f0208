// The synchronous reconstruction: which points a sample fuses, which cloud
// points become samples, the triangle filter, repeatability, the key-frame
// cache that texturing keeps, and its failures.

#include "reconstruction/fusion/cloud_samples.h"
#include "reconstruction/fusion/sync_reconstruction.h"
#include "reconstruction/mesh/mesh.h"
#include "support/exception_message.h"
#include "support/reconstruction_scenes.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace reconstruction {
namespace {

const test::SphereSurface SPHERE(Eigen::Vector3d(0.0, 0.0, 1.0), 1.0);

// Key frames get the ids 1 to count, which are the numbers the image cache tests look for in their
// logs. All of them share the same options.
std::vector<KeyFrameInput> sphereKeyFrames(int count, const test::KeyFrameOptions &options = {}) {
    std::vector<KeyFrameInput> keyFrames;
    const auto poses = test::ringPoses(SPHERE.centre, count, 2.2, 2.8, 0.8);
    for (int i = 0; i < count; ++i) {
        keyFrames.push_back(test::makeKeyFrame(i + 1, SPHERE, poses[std::size_t(i)], options));
    }
    return keyFrames;
}

TEST(FusionPoints, ASampleAddsFreeSpacePointsTowardsTheCameraAndPointsBehindTheSurface) {
    Sample sample;
    sample.position = Eigen::Vector3f(0.0f, 0.0f, 2.0f);
    // The ray and the normal are the same here, so free-space points and points behind the surface
    // all lie on one line along z and a single check on z serves both kinds.
    sample.rayDirection = Eigen::Vector3f::UnitZ();
    sample.normal = Eigen::Vector3f::UnitZ();
    const float d = 2.0f, cellEdge = 0.08f;
    sample.distance = d;
    const FusionSettings settings;
    std::vector<FusionPoint> points;
    // The spacing function i / n replaces random draws with even steps, which makes the offsets
    // below exact.
    fusionPoints(
        sample, 3, cellEdge, settings, [](std::uint32_t i, std::uint32_t n) { return float(i) / float(n); }, points);
    struct Expected {
        float offset;
        float weight;
    };
    // The free-space offsets are 0.5 · (i / 5)² · d, so for d = 2 they are 0.04, 0.16, 0.36, 0.64
    // and 1, denser near the surface. Those behind it are -1.3 · (i / 2)² · cellEdge, here -0.026
    // and -0.104. Each group shares a total weight of 1 / d, as much as the sample's own point.
    const std::vector<Expected> expected{{0.0f, 1.0f / d},
                                         {0.02f * d, 1.0f / (5 * d)},
                                         {0.08f * d, 1.0f / (5 * d)},
                                         {0.18f * d, 1.0f / (5 * d)},
                                         {0.32f * d, 1.0f / (5 * d)},
                                         {0.5f * d, 1.0f / (5 * d)},
                                         {-0.325f * cellEdge, 1.0f / (2 * d)},
                                         {-1.3f * cellEdge, 1.0f / (2 * d)}};
    ASSERT_EQ(points.size(), expected.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_NEAR(points[i].offset, expected[i].offset, 1e-6f) << i;
        EXPECT_NEAR(points[i].weight, expected[i].weight, 1e-7f) << i;
        // Free-space points lie towards the camera (against the ray), the
        // others along the normal, each at its offset's distance.
        const Eigen::Vector3f shift = points[i].position - sample.position;
        // The offset 0.04 belongs to a point at z = 1.96, nearer the camera, and the offset -0.104
        // to one at z = 2.104, behind the surface.
        EXPECT_NEAR(shift.z(), -points[i].offset, 1e-6f) << i;
    }
}

TEST(FusionPoints, ASampleWhoseDeepestCellIsTheRootAddsOnlyItsOwnPoint) {
    Sample sample;
    sample.position = Eigen::Vector3f(1.0f, 2.0f, 3.0f);
    sample.distance = 4.0f;
    std::vector<FusionPoint> points;
    fusionPoints(
        sample, 0, 1.0f, FusionSettings(), [](std::uint32_t i, std::uint32_t n) { return float(i) / float(n); },
        points);
    // At depth 0 neither free-space points nor points behind the surface are added. The weight 1 /
    // 4 is exact in binary, so it can be compared without a tolerance.
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].position, sample.position);
    EXPECT_EQ(points[0].offset, 0.0f);
    EXPECT_EQ(points[0].weight, 0.25f);
}

TEST(CloudSamples, PointsAtTheDistanceLimitsAreUsedAndBeyondThemNot) {
    auto cloud = std::make_shared<util::PointCloud>();
    // The points lie on the z axis and the pose is the identity, so each distance is simply z.
    // Both limits, 0.5 and 4, are included, and a step of 0.0001 beyond either drops the point.
    for (float z : {0.4999f, 0.5f, 2.0f, 4.0f, 4.0001f}) cloud->positions.emplace_back(0.0f, 0.0f, z);
    const util::PointCloud &view = *cloud;
    std::vector<Sample> samples;
    appendCloudSamples(view, Eigen::Matrix4f::Identity(), FusionSettings(), ColourView(), samples);
    std::vector<float> distances;
    for (const Sample &sample : samples) distances.push_back(sample.distance);
    EXPECT_EQ(distances, (std::vector<float>{0.5f, 2.0f, 4.0f}));
    // Without normals the normal is the ray.
    EXPECT_EQ(samples[0].normal, Eigen::Vector3f::UnitZ());
}

TEST(CloudSamples, APosedCloudGivesWorldSamplesWithNormalsIntoTheSurface) {
    const Eigen::Isometry3d pose = test::lookAt(Eigen::Vector3d(3.0, 0.5, 1.2), SPHERE.centre);
    const auto cloud = test::castCloud(SPHERE, pose, test::KeyFrameOptions());
    const util::PointCloud &view = *cloud;
    std::vector<Sample> samples;
    appendCloudSamples(view, pose.matrix().cast<float>(), FusionSettings(), ColourView(), samples);
    // No point may be lost to the distance limits. The camera is 3.05 from the centre of a sphere
    // of radius 1, so the visible surface lies between 2.05 and 2.88 away, well inside 0.5 to 4.
    ASSERT_EQ(samples.size(), cloud->positions.size());
    for (const Sample &sample : samples) {
        const Eigen::Vector3d p = sample.position.cast<double>();
        ASSERT_LT(SPHERE.distance(p), 1e-5);
        const Eigen::Vector3d outward = (p - SPHERE.centre).normalized();
        // The sum of two unit vectors is near zero only if they are opposite, so this checks that
        // the normal points inwards.
        EXPECT_LT((sample.normal.cast<double>() + outward).norm(), 1e-5);
        // The distance is measured from the camera's position, not from the world's origin, though
        // the sample itself is in world coordinates.
        EXPECT_NEAR(sample.distance, (p - pose.translation()).norm(), 1e-5);
        EXPECT_NEAR(sample.rayDirection.norm(), 1.0f, 1e-6f);
    }
}

TEST(CloudSamples, ACloudWithFewerNormalsThanPointsFails) {
    util::PointCloud cloud;
    cloud.positions = {Eigen::Vector3f(0, 0, 1), Eigen::Vector3f(0, 0, 2)};
    // One normal for two points: a cloud with no normals at all falls back to the ray, but a list
    // that is too short must throw instead of leaving the second point to that fallback.
    cloud.normals = {Eigen::Vector3f(0, 0, -1)};
    std::vector<Sample> samples;
    EXPECT_THROW(appendCloudSamples(cloud, Eigen::Matrix4f::Identity(), FusionSettings(), ColourView(), samples),
                 std::out_of_range);
}

TEST(CloudSamples, BlackPointsAreDroppedOnlyWhenAsked) {
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->positions = {Eigen::Vector3f(0, 0, 1), Eigen::Vector3f(0, 0, 2)};
    cloud->colors.addRgb(0, 0, 0);
    cloud->colors.addRgb(10, 20, 30);
    const util::PointCloud &view = *cloud;
    for (bool drop : {false, true}) {
        FusionSettings settings;
        settings.dropUncoloured = drop;
        std::vector<Sample> samples;
        appendCloudSamples(view, Eigen::Matrix4f::Identity(), settings, ColourView(), samples);
        EXPECT_EQ(samples.size(), drop ? 1u : 2u);
        // The coloured point comes second in the cloud, so it is the last sample whether or not
        // the black one was kept. Channels are scaled to 0 to 1, so 10 becomes 0.039.
        EXPECT_NEAR(samples.back().color.x(), 10.0f / 255.0f, 1e-7f);
    }
}

TEST(SyncReconstruction, AnEmptyKeyFrameListClearsTheMesh) {
    auto reconstruction = SyncReconstruction::create(FusionSettings());
    Mesh mesh;
    // The mesh is filled first, since an empty one could not show that the next call clears it.
    reconstruction->reconstruct(sphereKeyFrames(3), mesh);
    ASSERT_FALSE(mesh.empty());
    reconstruction->reconstruct({}, mesh);
    EXPECT_TRUE(mesh.empty());
    EXPECT_TRUE(mesh.vertices.empty());
}

TEST(SyncReconstruction, AKeyFrameWithoutPointCloudIsAnInternalError) {
    auto reconstruction = SyncReconstruction::create(FusionSettings());
    std::vector<KeyFrameInput> keyFrames = sphereKeyFrames(2);
    // The record is copied before its cloud is taken away, so the change stays in this copy. Only
    // the second of the two key frames is broken, and that is enough to fail the whole call.
    auto withoutCloud = std::make_shared<KeyFrameRecord>(*keyFrames[1].record);
    withoutCloud->pointCloud = nullptr;
    keyFrames[1].record = withoutCloud;
    Mesh mesh;
    EXPECT_EQ(errorOf([&] { reconstruction->reconstruct(keyFrames, mesh); }), "Orvanta error: x:83");
}

TEST(SyncReconstruction, TexturingWithoutTexturerIsRefused) {
    FusionSettings settings;
    settings.texturing = true;
    // The refusal comes from create itself, before any key frame is handed over.
    EXPECT_EQ(errorOf([&] { SyncReconstruction::create(settings); }),
              "Orvanta error: The texture renderer is not available in this build.");
}

TEST(SyncReconstruction, TheMinimumScoreDropsOnlyTrianglesScoredAtOrBelowIt) {
    struct Case {
        bool colours;
    };
    for (const Case &c : {Case{true}, Case{false}}) {
        test::KeyFrameOptions options;
        options.colours = c.colours;
        const std::vector<KeyFrameInput> keyFrames = sphereKeyFrames(4, options);
        FusionSettings settings;
        Mesh all, positive;
        // Run with the default minimum score, which keeps triangles scored 0 as well. This mesh is
        // the reference from which the filtered count is predicted.
        SyncReconstruction::create(settings)->reconstruct(keyFrames, all);
        settings.minTriangleScore = 0.0f;
        SyncReconstruction::create(settings)->reconstruct(keyFrames, positive);
        std::size_t scoredAboveZero = 0;
        for (float score : all.faceScores) {
            EXPECT_GE(score, 0.0f);
            scoredAboveZero += score > 0.0f;
        }
        ASSERT_GT(all.faceCount(), 100u);
        EXPECT_EQ(all.faceScores.size(), all.faceCount());
        // The filter is strict: of the scores 0, 0.2 and 0.9 a minimum of 0 keeps two faces. Both
        // runs see the same key frames, so the counts must agree exactly.
        EXPECT_EQ(positive.faceCount(), scoredAboveZero) << "colours " << c.colours;
        // A sampled surface scores above 0 with or without colour; the faces
        // that close the field against unseen space do not.
        EXPECT_LT(scoredAboveZero, all.faceCount());
        EXPECT_GT(scoredAboveZero, all.faceCount() / 2) << "colours " << c.colours;
    }
}

TEST(SyncReconstruction, SameInputGivesTheSameGeometryUnlessSpacingIsRandom) {
    const std::vector<KeyFrameInput> keyFrames = sphereKeyFrames(3);
    for (bool random : {false, true}) {
        FusionSettings settings;
        settings.randomSpacing = random;
        // One object does both runs, so the test also shows that nothing left over from the first
        // changes the geometry of the second.
        auto reconstruction = SyncReconstruction::create(settings);
        Mesh first, second;
        reconstruction->reconstruct(keyFrames, first);
        reconstruction->reconstruct(keyFrames, second);
        ASSERT_FALSE(first.empty());
        // Vertices and faces are compared exactly and in order, so even a reordered but otherwise
        // equal mesh would count as different.
        const bool same = first.vertices == second.vertices && first.faceVertices == second.faceVertices;
        EXPECT_EQ(same, !random) << "random spacing " << random;
    }
}

// Records what the reconstruction asks of texturing.
class RecordingTexturer : public Texturer {
public:
    // The log lives outside the texturer because the reconstruction owns the texturer, and the
    // tests read the log between calls. The added and removed lists grow over all calls, while the
    // two lists taken at prepare hold only the latest one.
    struct Log {
        std::vector<std::int32_t> added, removed;
        std::vector<std::int32_t> camerasAtPrepare, posesAtPrepare;
        int prepared = 0;
        std::size_t limit = 0;
    };
    explicit RecordingTexturer(Log &log) : log(log) {}
    void addKeyFrame(std::int32_t id, const util::Bitmap &) override { log.added.push_back(id); }
    void removeKeyFrame(std::int32_t id) override { log.removed.push_back(id); }
    std::vector<std::int32_t> selectKeyFramesToRemove(std::size_t limit) override {
        log.limit = limit;
        // Choosing nothing means that a removal in the log can come only from a key frame missing
        // in the input, not from the cache's limit.
        return {};
    }
    void prepare(const TexturingScene &scene) override {
        ++log.prepared;
        log.camerasAtPrepare.clear();
        log.posesAtPrepare.clear();
        for (const auto &entry : scene.cameras) log.camerasAtPrepare.push_back(entry.first);
        for (const auto &entry : scene.worldToCamera) log.posesAtPrepare.push_back(entry.first);
    }
    // Passing the decision through leaves the choice of triangles to the reconstruction.
    bool textureTriangle(std::size_t, bool keep, Mesh &) override { return keep; }
    void finish(Mesh &) override {}

private:
    // Held by reference, so the log must outlive the texturer. The tests declare it before the
    // reconstruction, which is therefore destroyed first.
    Log &log;
};

std::vector<KeyFrameInput> withColour(std::vector<KeyFrameInput> keyFrames) {
    for (KeyFrameInput &keyFrame : keyFrames) {
        // Each record is copied before the flag is set, as the key frame holds it through a shared
        // pointer and other holders should not see the change.
        auto record = std::make_shared<KeyFrameRecord>(*keyFrame.record);
        record->hasColourFrame = true;
        keyFrame.record = record;
        keyFrame.colourImage = util::Bitmap::create(80, 60, orvanta::ColorFormat::RGB);
    }
    return keyFrames;
}

std::unique_ptr<SyncReconstruction> recordingReconstruction(RecordingTexturer::Log &log) {
    FusionSettings settings;
    settings.texturing = true;
    // The factory captures the log by reference and hands it to the texturer, so the caller's log
    // must stay alive as long as the returned reconstruction.
    return SyncReconstruction::create(
        settings, [&log](const FusionSettings &) { return std::make_unique<RecordingTexturer>(log); });
}

TEST(SyncReconstruction, AKeyFrameDroppedFromTheInputLeavesTheImageCacheAndBothMaps) {
    RecordingTexturer::Log log;
    auto reconstruction = recordingReconstruction(log);
    const std::vector<KeyFrameInput> three = withColour(sphereKeyFrames(3));
    Mesh mesh;
    reconstruction->reconstruct(three, mesh);
    EXPECT_EQ(log.added, (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(log.camerasAtPrepare, (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(log.limit, 1u); // floor(3 · 0.5)
    EXPECT_TRUE(log.removed.empty());

    // Key frame 2 is left out. It must be removed from the cache, while 1 and 3 stay cached and so
    // do not appear a second time in the added list.
    reconstruction->reconstruct({three[0], three[2]}, mesh);
    EXPECT_EQ(log.removed, (std::vector<std::int32_t>{2}));
    EXPECT_EQ(log.added, (std::vector<std::int32_t>{1, 2, 3})) << "cached images are not added again";

    // A further run with the same two key frames shows the settled state: neither the cameras nor
    // the poses list key frame 2 any more.
    reconstruction->reconstruct({three[0], three[2]}, mesh);
    EXPECT_EQ(log.camerasAtPrepare, (std::vector<std::int32_t>{1, 3}));
    EXPECT_EQ(log.posesAtPrepare, (std::vector<std::int32_t>{1, 3}));
    // Back in the input, it is added again.
    reconstruction->reconstruct(three, mesh);
    // The list covers all four runs, so only the final 2 is new. Key frames 1 and 3 never left the
    // cache.
    EXPECT_EQ(log.added, (std::vector<std::int32_t>{1, 2, 3, 2}));
}

TEST(SyncReconstruction, AnEmptyListTouchesNotTheImageCache) {
    RecordingTexturer::Log log;
    auto reconstruction = recordingReconstruction(log);
    Mesh mesh;
    reconstruction->reconstruct(withColour(sphereKeyFrames(2)), mesh);
    reconstruction->reconstruct({}, mesh);
    EXPECT_TRUE(mesh.empty());
    // Both cached key frames are missing from the empty list, yet neither is removed, unlike a key
    // frame missing from a list that still has others.
    EXPECT_TRUE(log.removed.empty());
    // The single prepare belongs to the first call, as the empty list ends before texturing
    // starts.
    EXPECT_EQ(log.prepared, 1);
}

TEST(SyncReconstruction, TexturingWithoutColourImagesWarnsAndGivesAnEmptyMesh) {
    RecordingTexturer::Log log;
    auto reconstruction = recordingReconstruction(log);
    Mesh mesh;
    testing::internal::CaptureStderr();
    // These key frames have not been through withColour, so they bring point clouds but no colour
    // images. The result is an empty mesh rather than an untextured one, and the texturer is never
    // asked for anything.
    reconstruction->reconstruct(sphereKeyFrames(2), mesh);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "Orvanta WARN: no color data for texturization\n");
    EXPECT_TRUE(mesh.empty());
    EXPECT_TRUE(mesh.vertices.empty());
    EXPECT_EQ(log.prepared, 0);
    EXPECT_TRUE(log.added.empty());
}

} // namespace
} // namespace reconstruction
