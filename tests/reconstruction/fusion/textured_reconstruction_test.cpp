// The textured path end to end: a box whose every point has a known colour,
// photographed from ten poses with depth; its mesh is textured from those
// photographs, and the texture read back at each face's centroid is compared
// with the box's colour there. Also what happens to triangles that no image
// sees, with and without the colour fallback.

#include "reconstruction/fusion/atlas_texturer.h"
#include "reconstruction/fusion/sync_reconstruction.h"
#include "reconstruction/mesh/mesh.h"
#include "support/reconstruction_scenes.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace reconstruction {
namespace {

constexpr double MIN_HALF_CELL = 0.05;

const test::BoxSurface BOX(Eigen::Vector3d(-0.5, -0.3, 0.8), Eigen::Vector3d(0.5, 0.3, 1.2), false);

test::KeyFrameOptions photographed() {
    test::KeyFrameOptions options;
    options.width = 160;
    options.height = 120;
    options.focal = 120.0;
    options.colourOf = test::smoothColour;
    options.colourImage = true;
    return options;
}

struct PhotographedBox {
    std::vector<KeyFrameInput> keyFrames;
    std::vector<Eigen::Isometry3d> poses;
};

PhotographedBox boxScene(const test::KeyFrameOptions &options) {
    PhotographedBox scene;
    scene.poses = test::ringPoses(Eigen::Vector3d(0.0, 0.0, 1.0), 10, 1.5, 3.0, 0.8);
    for (std::size_t i = 0; i < scene.poses.size(); ++i) {
        scene.keyFrames.push_back(test::makeKeyFrame(std::int64_t(i + 1), BOX, scene.poses[i], options));
    }
    return scene;
}

FusionSettings texturing() {
    FusionSettings settings;
    settings.minTriangleScore = 0.0f;
    settings.texturing = true;
    // 4 × 4 tiles of 160 × 120: room for the ten images without a growth.
    settings.maxAtlasSize = 640;
    return settings;
}

Mesh reconstructTextured(const FusionSettings &settings, const std::vector<KeyFrameInput> &keyFrames) {
    Mesh mesh;
    SyncReconstruction::create(settings, createAtlasTexturer)->reconstruct(keyFrames, mesh);
    return mesh;
}

Eigen::Vector3d centroidOf(const Mesh &mesh, std::size_t face) {
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (std::uint32_t v : mesh.faceVertices[face]) sum += mesh.vertices[v].cast<double>();
    return sum / 3.0;
}

// Some camera sees the point on the box's surface: it lies in the image and
// nothing nearer is in the way.
bool seen(const Eigen::Vector3d &point, const PhotographedBox &scene, const test::KeyFrameOptions &options) {
    for (const Eigen::Isometry3d &pose : scene.poses) {
        const Eigen::Vector3d local = pose.inverse() * point;
        if (local.z() <= 0.0) continue;
        const double u = options.focal * local.x() / local.z() + options.width / 2.0;
        const double v = options.focal * local.y() / local.z() + options.height / 2.0;
        if (u < 0.0 || u >= options.width || v < 0.0 || v >= options.height) continue;
        const Eigen::Vector3d towards = point - pose.translation();
        const auto hit = BOX.cast(pose.translation(), towards.normalized());
        if (hit && std::abs(hit->distance - towards.norm()) < 2.0 * MIN_HALF_CELL) return true;
    }
    return false;
}

// Bilinear read of a blue, green, red texture (pixel centres at whole
// numbers), as red, green, blue.
Eigen::Vector3d textureColour(const cv::Mat &texture, const Eigen::Vector2f &uv) {
    const double x = std::clamp(double(uv.x()) * texture.cols - 0.5, 0.0, texture.cols - 1.001);
    const double y = std::clamp((1.0 - double(uv.y())) * texture.rows - 0.5, 0.0, texture.rows - 1.001);
    const int x0 = int(x), y0 = int(y);
    const double fx = x - x0, fy = y - y0;
    Eigen::Vector3d rgb;
    for (int c = 0; c < 3; ++c) {
        const auto at = [&](int yy, int xx) { return double(texture.at<cv::Vec3b>(yy, xx)[2 - c]); };
        rgb[c] = (1 - fy) * ((1 - fx) * at(y0, x0) + fx * at(y0, x0 + 1)) +
                 fy * ((1 - fx) * at(y0 + 1, x0) + fx * at(y0 + 1, x0 + 1));
    }
    return rgb;
}

void expectWellFormed(const Mesh &mesh) {
    ASSERT_FALSE(mesh.texture.empty());
    EXPECT_EQ(mesh.texture.type(), CV_8UC3);
    ASSERT_EQ(mesh.faceTextured.size(), mesh.faceCount());
    ASSERT_EQ(mesh.faceTexCoords.size(), mesh.faceCount());
    for (std::size_t f = 0; f < mesh.faceCount(); ++f) {
        ASSERT_TRUE(mesh.faceTextured[f]);
        for (std::uint32_t t : mesh.faceTexCoords[f]) {
            ASSERT_LT(t, mesh.texCoords.size());
            EXPECT_TRUE(mesh.texCoords[t].minCoeff() >= 0.0f && mesh.texCoords[t].maxCoeff() <= 1.0f)
                << mesh.texCoords[t].transpose();
        }
    }
}

TEST(TexturedReconstruction, TheTextureAtEachFaceCentroidShowsTheSurfaceColourThere) {
    const test::KeyFrameOptions options = photographed();
    const PhotographedBox scene = boxScene(options);
    FusionSettings untexturedSettings = texturing();
    untexturedSettings.texturing = false;
    Mesh untextured;
    SyncReconstruction::create(untexturedSettings)->reconstruct(scene.keyFrames, untextured);
    std::size_t seenFaces = 0;
    for (std::size_t f = 0; f < untextured.faceCount(); ++f)
        seenFaces += seen(centroidOf(untextured, f), scene, options);

    for (const bool blending : {true, false}) {
        SCOPED_TRACE(blending ? "blended" : "best image");
        FusionSettings settings = texturing();
        settings.blending = blending;
        const Mesh mesh = reconstructTextured(settings, scene.keyFrames);
        expectWellFormed(mesh);
        EXPECT_EQ(mesh.texture.size(), cv::Size(640, 480));
        std::size_t texturedSeen = 0;
        double errorSum = 0.0;
        for (std::size_t f = 0; f < mesh.faceCount(); ++f) {
            const Eigen::Vector3d centroid = centroidOf(mesh, f);
            if (!seen(centroid, scene, options)) continue;
            ++texturedSeen;
            Eigen::Vector2f uv = Eigen::Vector2f::Zero();
            for (std::uint32_t t : mesh.faceTexCoords[f]) uv += mesh.texCoords[t] / 3.0f;
            const std::array<std::uint8_t, 3> truth = test::smoothColour(centroid);
            const Eigen::Vector3d difference =
                textureColour(mesh.texture, uv) - Eigen::Vector3d(truth[0], truth[1], truth[2]);
            errorSum += difference.cwiseAbs().mean();
        }
        const double meanError = errorSum / double(std::max<std::size_t>(texturedSeen, 1));
        std::printf("textured box (%s): mean absolute error %.2f grey levels, %zu of %zu seen faces textured\n",
                    blending ? "blended" : "best image", meanError, texturedSeen, seenFaces);
        ASSERT_GT(seenFaces, 500u);
        EXPECT_LE(meanError, 10.0);
        EXPECT_GE(double(texturedSeen), 0.9 * double(seenFaces));
    }
}

TEST(TexturedReconstruction, TrianglesNoImageSeesTakeTheirVertexColoursOnlyWithTheFallback) {
    // Only the first key frame brings a colour image: the faces that only
    // the others saw have no image source.
    test::KeyFrameOptions withImage = photographed();
    test::KeyFrameOptions withoutImage = withImage;
    withoutImage.colourImage = false;
    PhotographedBox scene = boxScene(withImage);
    for (std::size_t i = 1; i < scene.keyFrames.size(); ++i) scene.keyFrames[i].colourImage = nullptr;

    FusionSettings untexturedSettings = texturing();
    untexturedSettings.texturing = false;
    Mesh untextured;
    SyncReconstruction::create(untexturedSettings)->reconstruct(scene.keyFrames, untextured);

    FusionSettings settings = texturing();
    const Mesh imagesOnly = reconstructTextured(settings, scene.keyFrames);
    settings.colourFallback = true;
    const Mesh withFallback = reconstructTextured(settings, scene.keyFrames);
    expectWellFormed(imagesOnly);
    expectWellFormed(withFallback);
    // Without the fallback the unseen faces go; with it every face stays.
    EXPECT_GT(imagesOnly.faceCount(), 50u);
    EXPECT_LT(imagesOnly.faceCount(), untextured.faceCount() / 2);
    EXPECT_EQ(withFallback.faceCount(), untextured.faceCount());
    EXPECT_EQ(withFallback.vertices, untextured.vertices);

    // A colour-only face's texture coordinates name pixels that hold the
    // colours of its corners (the atlas is blue, green, red).
    std::size_t colourOnly = 0;
    for (std::size_t f = 0; f < withFallback.faceCount(); ++f) {
        const auto &uvs = withFallback.faceTexCoords[f];
        const Eigen::Vector2f first = withFallback.texCoords[uvs[0]];
        const cv::Point pixel(int(first.x() * float(withFallback.texture.cols)),
                              int((1.0f - first.y()) * float(withFallback.texture.rows)));
        // Colour blocks sit in tiles no key frame holds; the one image
        // holds the first tile.
        if (pixel.x < 160 && pixel.y < 120) continue;
        ++colourOnly;
        for (std::size_t k = 0; k < 3; ++k) {
            const Eigen::Vector2f uv = withFallback.texCoords[uvs[k]];
            const cv::Vec3b bgr =
                withFallback.texture.at<cv::Vec3b>(int((1.0f - uv.y()) * float(withFallback.texture.rows)),
                                                   int(uv.x() * float(withFallback.texture.cols)));
            const Eigen::Vector3f rgb = withFallback.colors.getRgbFloat(withFallback.faceColors[f][k]);
            for (int c = 0; c < 3; ++c) ASSERT_NEAR(bgr[2 - c], rgb[c] * 255.0f, 0.5f) << f;
        }
    }
    EXPECT_GE(colourOnly, withFallback.faceCount() - imagesOnly.faceCount());
}

} // namespace
} // namespace reconstruction
