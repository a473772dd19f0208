// The background reconstruction: its life from hand-over to publication,
// the colour copies kept for texturing, failures on its worker and the
// export when it goes.

#include "parameters/parameters.h"
#include "reconstruction/fusion/atlas_texturer.h"
#include "reconstruction/mesh/mesh.h"
#include "reconstruction/mesh/obj_reader.h"
#include "reconstruction/worker/mapper_hand_over.h"
#include "reconstruction/worker/reconstruction.h"
#include "support/exception_message.h"
#include "support/reconstruction_scenes.h"
#include "support/scratch_folder.h"

#include <gtest/gtest.h>
#include <lodepng.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace reconstruction {
namespace {

const test::SphereSurface SPHERE(Eigen::Vector3d(0.0, 0.0, 1.0), 1.0);

std::vector<KeyFrameInput> sphereKeyFrames(int count, int firstId = 1) {
    std::vector<KeyFrameInput> keyFrames;
    const auto poses = test::ringPoses(SPHERE.centre, count, 2.2, 2.8, 0.6);
    for (int i = 0; i < count; ++i) {
        keyFrames.push_back(test::makeKeyFrame(firstId + i, SPHERE, poses[std::size_t(i)]));
    }
    return keyFrames;
}

odometry::ParametersSlam enabled() {
    odometry::ParametersSlam parameters;
    parameters.useReconstruction = true;
    return parameters;
}

std::size_t objVertexCount(const std::string &path) {
    std::ifstream file(path);
    std::size_t count = 0;
    std::string line;
    while (std::getline(file, line)) count += line.rfind("v ", 0) == 0;
    return count;
}

TEST(AsyncReconstruction, IsNotMadeWhenDisabled) {
    EXPECT_EQ(Reconstruction::create(odometry::ParametersSlam()), nullptr);
}

TEST(AsyncReconstruction, IsBusyFromAHandOverUntilItsMeshIsPublished) {
    auto reconstruction = Reconstruction::create(enabled());
    ASSERT_NE(reconstruction, nullptr);
    EXPECT_EQ(reconstruction->getMesh(), nullptr);
    EXPECT_FALSE(reconstruction->isBusy());
    reconstruction->updateKeyFrames(test::mapRecord(sphereKeyFrames(3)));
    EXPECT_TRUE(reconstruction->isBusy());
    reconstruction->waitUntilIdle();
    EXPECT_FALSE(reconstruction->isBusy());
    const std::shared_ptr<const Mesh> mesh = reconstruction->getMesh();
    ASSERT_NE(mesh, nullptr);
    EXPECT_GT(mesh->faceCount(), 100u);
    // An empty map leaves the object idle and the mesh in place.
    reconstruction->updateKeyFrames(test::mapRecord({}));
    EXPECT_FALSE(reconstruction->isBusy());
    EXPECT_EQ(reconstruction->getMesh(), mesh);
}

TEST(AsyncReconstruction, AFailedBuildIsPrintedDroppedAndKeepsTheLastMesh) {
    auto reconstruction = Reconstruction::create(enabled());
    reconstruction->updateKeyFrames(test::mapRecord(sphereKeyFrames(2)));
    reconstruction->waitUntilIdle();
    const std::shared_ptr<const Mesh> published = reconstruction->getMesh();
    ASSERT_NE(published, nullptr);

    auto keyFrames = sphereKeyFrames(2);
    auto withoutCloud = std::make_shared<KeyFrameRecord>(*keyFrames[1].record);
    withoutCloud->pointCloud = nullptr;
    keyFrames[1].record = withoutCloud;
    testing::internal::CaptureStderr();
    reconstruction->updateKeyFrames(test::mapRecord(keyFrames));
    reconstruction->waitUntilIdle();
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "Orvanta ERROR: x:83\n");
    EXPECT_FALSE(reconstruction->isBusy());
    EXPECT_EQ(reconstruction->getMesh(), published);
    // The worker goes on with the next hand-over.
    reconstruction->updateKeyFrames(test::mapRecord(sphereKeyFrames(3)));
    reconstruction->waitUntilIdle();
    EXPECT_NE(reconstruction->getMesh(), published);
}

TEST(AsyncReconstruction, AKeyFrameWithoutColourFrameIsAnInternalError) {
    auto reconstruction = Reconstruction::create(enabled());
    const KeyFrameInput keyFrame = sphereKeyFrames(1).front();
    const std::shared_ptr<const util::Bitmap> image = util::Bitmap::create(4, 3, orvanta::ColorFormat::RGB);
    for (const auto &colourImage : {std::shared_ptr<const util::Bitmap>(), image}) {
        EXPECT_EQ(errorOf([&] { reconstruction->addKeyFrame(*keyFrame.record, colourImage); }), "Orvanta error: x:93");
    }
}

TEST(AsyncReconstruction, WithAMeshPathThePendingFinalMapIsMeshedAndExported) {
    const ScratchFolder folder;
    const std::string path = folder.str() + "/mesh/final.obj";
    odometry::ParametersSlam parameters = enabled();
    parameters.meshSavePath = path;
    std::size_t firstVertices = 0;
    {
        auto reconstruction = Reconstruction::create(parameters);
        // One side of the sphere first, published.
        reconstruction->updateKeyFrames(test::mapRecord(sphereKeyFrames(1)));
        reconstruction->waitUntilIdle();
        firstVertices = reconstruction->getMesh()->vertices.size();
        // The final map, all round, handed over and the object destroyed
        // before the worker has even looked at it.
        reconstruction->updateKeyFrames(test::mapRecord(sphereKeyFrames(8), true));
    }
    const std::size_t exported = objVertexCount(path);
    EXPECT_GT(exported, 2 * firstVertices) << "the exported mesh is the final map's";
}

TEST(AsyncReconstruction, WithoutAMeshPathNothingIsExportedAndPendingInputMayBeDropped) {
    const ScratchFolder folder;
    {
        auto reconstruction = Reconstruction::create(enabled());
        reconstruction->updateKeyFrames(test::mapRecord(sphereKeyFrames(2)));
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder.str()));
}

TEST(AsyncReconstruction, ABuildRunningAtDestructionIsFinishedAndExported) {
    const ScratchFolder folder;
    const std::string path = folder.str() + "/running.obj";
    odometry::ParametersSlam parameters = enabled();
    parameters.meshSavePath = path;
    {
        auto reconstruction = Reconstruction::create(parameters);
        reconstruction->updateKeyFrames(test::mapRecord(sphereKeyFrames(6)));
        // Let the worker take it (it looks every 20 ms).
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_GT(objVertexCount(path), 100u);
}

TEST(AsyncReconstruction, AnExportFailureAtDestructionIsPrinted) {
    const ScratchFolder folder;
    // A file where the mesh's folder should be.
    std::ofstream(folder.str() + "/blocked").put('x');
    odometry::ParametersSlam parameters = enabled();
    parameters.meshSavePath = folder.str() + "/blocked/mesh.obj";
    testing::internal::CaptureStderr();
    {
        auto reconstruction = Reconstruction::create(parameters);
        reconstruction->updateKeyFrames(test::mapRecord(sphereKeyFrames(1)));
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed.rfind("Orvanta ERROR: ", 0), 0u) << printed;
}

TEST(AsyncReconstruction, TexturingWithoutTexturerIsRefused) {
    odometry::ParametersSlam parameters = enabled();
    parameters.reconstructionTexture = true;
    EXPECT_EQ(errorOf([&] { Reconstruction::create(parameters); }),
              "Orvanta error: The texture renderer is not available in this build.");
}

TEST(AsyncReconstruction, TexturedKeyFramesAreExportedWithMaterialAndTexture) {
    const ScratchFolder folder;
    const std::string path = folder.str() + "/textured/mesh.obj";
    odometry::ParametersSlam parameters = enabled();
    parameters.reconstructionTexture = true;
    parameters.reconstructionTextureSize = 320; // 4 × 4 tiles of 80 × 60
    parameters.reconstructionRenderTexture = false;
    parameters.meshSavePath = path;
    test::KeyFrameOptions options;
    options.colourImage = true;
    options.colourOf = test::smoothColour;
    const auto poses = test::ringPoses(SPHERE.centre, 4, 2.2, 2.8, 0.6);
    std::vector<KeyFrameInput> map;
    std::shared_ptr<const util::Bitmap> firstImage;
    {
        auto reconstruction = Reconstruction::create(parameters, createAtlasTexturer);
        const HandOverSettings handOver{true, true};
        // As SLAM hands its maps over: one more key frame each time, only
        // its image held by the map, the last map final.
        for (std::size_t i = 0; i < poses.size(); ++i) {
            if (!map.empty()) map.back().colourImage = nullptr;
            map.push_back(test::makeKeyFrame(std::int64_t(i + 1), SPHERE, poses[i], options));
            if (i == 0) firstImage = map.front().colourImage;
            handOverMap(*reconstruction, handOver, test::mapRecord(map, i + 1 == poses.size()));
        }
    }
    const mesh_test::ObjFile obj = mesh_test::readObj(path);
    EXPECT_EQ(obj.materialLibrary, "mesh.mtl");
    ASSERT_GT(obj.faces.size(), 500u);
    for (std::size_t f = 0; f < obj.faces.size(); ++f) {
        ASSERT_EQ(obj.materialOfFace[f], "texture 1");
        for (const mesh_test::ObjCorner &corner : obj.faces[f]) {
            ASSERT_TRUE(corner.t > 0 && std::size_t(corner.t) <= obj.texCoords.size());
            ASSERT_TRUE(corner.n > 0 && std::size_t(corner.n) <= obj.normals.size());
        }
    }
    std::ifstream material(folder.str() + "/textured/mesh.mtl");
    std::string line, last;
    while (std::getline(material, line)) last = line;
    EXPECT_EQ(last, "map_Kd mesh.png");
    // The texture is the atlas (nothing is blended over it here): its first
    // tile is key frame 1's image, in the image's own colours.
    std::vector<unsigned char> png;
    unsigned width = 0, height = 0;
    ASSERT_EQ(lodepng::decode(png, width, height, folder.str() + "/textured/mesh.png", LCT_RGB, 8), 0u);
    ASSERT_EQ(width, 320u);
    ASSERT_EQ(height, 240u);
    cv::Mat image = std::const_pointer_cast<util::Bitmap>(firstImage)->asOpenCV(false);
    std::size_t differentRedAndBlue = 0, mismatches = 0;
    for (int y = 0; y < 60; ++y) {
        for (int x = 0; x < 80; ++x) {
            const cv::Vec3b expected = image.at<cv::Vec3b>(y, x);
            const unsigned char *pixel = &png[(std::size_t(y) * width + std::size_t(x)) * 3];
            differentRedAndBlue += expected[0] != expected[2];
            mismatches += pixel[0] != expected[0] || pixel[1] != expected[1] || pixel[2] != expected[2];
        }
    }
    EXPECT_GT(differentRedAndBlue, 1000u);
    EXPECT_EQ(mismatches, 0u);
}

// Keeps what the colour images looked like when the reconstruction read them.
class ImageRecordingTexturer : public Texturer {
public:
    // Key-frame id -> first pixel of each image handed over for it.
    using Seen = std::map<std::int32_t, std::vector<int>>;
    explicit ImageRecordingTexturer(std::shared_ptr<Seen> seen) : seen(std::move(seen)) {}
    void addKeyFrame(std::int32_t id, const util::Bitmap &colour) override {
        (*seen)[id].push_back(colour.getConstData()[0]);
    }
    void removeKeyFrame(std::int32_t) override {}
    std::vector<std::int32_t> selectKeyFramesToRemove(std::size_t) override { return {}; }
    void prepare(const TexturingScene &) override {}
    bool textureTriangle(std::size_t, bool keep, Mesh &) override { return keep; }
    void finish(Mesh &) override {}

private:
    std::shared_ptr<Seen> seen;
};

// Gives the key frame a colour frame whose first pixel is `value`.
void paint(KeyFrameInput &keyFrame, std::uint8_t value) {
    auto record = std::make_shared<KeyFrameRecord>(*keyFrame.record);
    record->hasColourFrame = true;
    keyFrame.record = record;
    std::shared_ptr<util::Bitmap> image = util::Bitmap::create(80, 60, orvanta::ColorFormat::GRAY);
    std::fill(image->getData(), image->getData() + 80 * 60, value);
    keyFrame.colourImage = image;
}

// A map that holds no colour image (its key frames are not new).
std::shared_ptr<MapRecord> publishedBefore(std::vector<KeyFrameInput> keyFrames) {
    for (KeyFrameInput &keyFrame : keyFrames) keyFrame.colourImage = nullptr;
    return test::mapRecord(keyFrames);
}

TEST(AsyncReconstruction, ColourCopiesAreKeptByIdAndReattachedToTheirKeyFrames) {
    odometry::ParametersSlam parameters = enabled();
    parameters.reconstructionTexture = true;
    auto seen = std::make_shared<ImageRecordingTexturer::Seen>();
    auto reconstruction = Reconstruction::create(
        parameters, [seen](const FusionSettings &) { return std::make_unique<ImageRecordingTexturer>(seen); });
    auto keyFrames = sphereKeyFrames(3);
    paint(keyFrames[0], 11);
    paint(keyFrames[1], 22);
    reconstruction->addKeyFrame(*keyFrames[0].record, keyFrames[0].colourImage);
    reconstruction->addKeyFrame(*keyFrames[1].record, keyFrames[1].colourImage);
    paint(keyFrames[1], 99);
    reconstruction->addKeyFrame(*keyFrames[1].record, keyFrames[1].colourImage); // the first copy stays
    // A copy for a key frame that the next maps do not hold yet.
    auto later = sphereKeyFrames(1, 7).front();
    paint(later, 77);
    reconstruction->addKeyFrame(*later.record, later.colourImage);
    // The maps hold no images of these key frames any more.
    reconstruction->updateKeyFrames(publishedBefore(keyFrames));
    reconstruction->waitUntilIdle();
    EXPECT_EQ(*seen, (ImageRecordingTexturer::Seen{{1, {11}}, {2, {22}}}));

    // Key frame 2 leaves the map, key frame 7 arrives and finds its copy.
    reconstruction->updateKeyFrames(publishedBefore({keyFrames[0], keyFrames[2], later}));
    reconstruction->waitUntilIdle();
    EXPECT_EQ(*seen, (ImageRecordingTexturer::Seen{{1, {11}}, {2, {22}}, {7, {77}}}));
    // Key frame 2's copy went with it: back in the map, it has no image.
    reconstruction->updateKeyFrames(publishedBefore({keyFrames[0], keyFrames[1], later}));
    reconstruction->waitUntilIdle();
    EXPECT_EQ(*seen, (ImageRecordingTexturer::Seen{{1, {11}}, {2, {22}}, {7, {77}}}));
    // Without a copy, a new key frame's image comes from the map that holds it.
    auto fresh = sphereKeyFrames(1, 8).front();
    paint(fresh, 88);
    reconstruction->updateKeyFrames(test::mapRecord({keyFrames[0], fresh}));
    reconstruction->waitUntilIdle();
    EXPECT_EQ(*seen, (ImageRecordingTexturer::Seen{{1, {11}}, {2, {22}}, {7, {77}}, {8, {88}}}));
}

} // namespace
} // namespace reconstruction
