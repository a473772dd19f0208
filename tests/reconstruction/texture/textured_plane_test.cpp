// Ground truth for texturing: a plane whose every point has a known colour,
// photographed from several poses; its mesh is textured from those images
// through the candidate search, the UV mapper's weights and the renderer, and
// the texture is read back at each face's centroid.

#include "reconstruction/texture/texture_renderer.h"
#include "reconstruction/texture/texture_sources.h"
#include "reconstruction/texture/uv_mapper.h"

#include "reconstruction/texture/texture_scenes.h"

#include "orvanta/bitmap.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <memory>

namespace {

using reconstruction::TextureCandidate;
using reconstruction::TriangleSource;

// Blue, green, red of the world point (x, y) on the plane.
cv::Vec3d trueColour(double x, double y) {
    // The channels stay within 38 to 218 (blue, green) and 68 to 188 (red), so no value is clipped
    // when stored as a byte. Different periods and directions per channel make a shifted, mirrored
    // or channel-swapped texture show up as a large error.
    const double tau = 2.0 * M_PI;
    return {128.0 + 90.0 * std::sin(tau * x / 0.4), 128.0 + 90.0 * std::cos(tau * y / 0.3),
            128.0 + 60.0 * std::sin(tau * (x + y) / 0.5)};
}

// The plane z = 0 as the view sees it; black where the ray misses it.
cv::Mat renderPlane(const test::PinholeView &view) {
    cv::Mat image(view.height, view.width, CV_8UC3, cv::Scalar(0, 0, 0));
    // The rotation is orthonormal, so its transpose is its inverse, and the camera centre follows
    // from t = -R · centre as -Rᵀ · t.
    const Eigen::Matrix3d cameraToWorld = view.worldToCamera.topLeftCorner<3, 3>().transpose();
    const Eigen::Vector3d centre = -cameraToWorld * view.worldToCamera.topRightCorner<3, 1>();
    for (int r = 0; r < view.height; ++r)
        for (int c = 0; c < view.width; ++c) {
            // This inverts PinholeView::project at depth 1, with pixel centres at whole numbers; a
            // half-pixel offset here would shift the image against the projected corners.
            const Eigen::Vector3d ray = cameraToWorld * Eigen::Vector3d((c - view.width / 2.0) / view.focal,
                                                                        (r - view.height / 2.0) / view.focal, 1.0);
            // The cameras stand above the plane, so only rays with a negative z reach it; the test
            // also keeps the division below away from zero.
            if (ray.z() >= 0.0) continue;
            const Eigen::Vector3d hit = centre - ray * (centre.z() / ray.z());
            const cv::Vec3d colour = trueColour(hit.x(), hit.y());
            image.at<cv::Vec3b>(r, c) = cv::Vec3b(cv::saturate_cast<std::uint8_t>(colour[0]),
                                                  cv::saturate_cast<std::uint8_t>(colour[1]),
                                                  cv::saturate_cast<std::uint8_t>(colour[2]));
        }
    return image;
}

// Bilinear read of the texture at a texture coordinate (pixel centres at
// whole numbers).
cv::Vec3d sample(const cv::Mat &texture, const std::array<float, 2> &uv) {
    // The upper bound lies just under cols - 1 so that the right-hand neighbour x0 + 1 still
    // exists: with 960 columns x ends at 958.999, which reads columns 958 and 959. Rows work the
    // same way after v is turned to count from the top.
    const double x = std::clamp(double(uv[0]) * texture.cols, 0.0, texture.cols - 1.001);
    const double y = std::clamp((1.0 - double(uv[1])) * texture.rows, 0.0, texture.rows - 1.001);
    const int x0 = int(x), y0 = int(y);
    const double fx = x - x0, fy = y - y0;
    cv::Vec3d value;
    for (int ch = 0; ch < 3; ++ch) {
        const auto at = [&](int yy, int xx) { return double(texture.at<cv::Vec3b>(yy, xx)[ch]); };
        value[ch] = (1 - fy) * ((1 - fx) * at(y0, x0) + fx * at(y0, x0 + 1)) +
                    fy * ((1 - fx) * at(y0 + 1, x0) + fx * at(y0 + 1, x0 + 1));
    }
    return value;
}

// A face is seen when its centroid projects into at least one view. The error is in grey levels,
// averaged over the three channels and then over the seen faces that got a texture.
struct Figures {
    double meanAbsoluteError = 0.0;
    int seenFaces = 0;
    int texturedSeenFaces = 0;
};

// Runs the pipeline in its required order: candidates per triangle, mapper weights over the whole
// mesh, sources, atlas rendering, then the comparison with trueColour. The blending flag affects
// only how candidates become sources.
Figures texturePlane(bool blending) {
    // 1.6 m × 1.2 m in cells of 5 cm, centred on the origin.
    test::PlaneGrid grid(32, 24, 0.05f);
    for (Eigen::Vector3f &v : grid.vertices) v -= Eigen::Vector3f(0.8f, 0.6f, 0.0f);
    const std::vector<test::PinholeView> views = {
        test::PinholeView({-0.5, -0.3, 0.6}, {-0.4, -0.25, 0.0}, 200.0, 320, 240),
        test::PinholeView({0.4, -0.3, 0.7}, {0.35, -0.2, 0.0}, 200.0, 320, 240),
        test::PinholeView({-0.4, 0.3, 0.5}, {-0.3, 0.3, 0.0}, 200.0, 320, 240),
        test::PinholeView({0.4, 0.3, 0.65}, {0.45, 0.2, 0.0}, 200.0, 320, 240),
        test::PinholeView({0.0, 0.0, 0.8}, {0.05, 0.0, 0.0}, 200.0, 320, 240),
    };
    std::vector<reconstruction::TextureKeyFrame> keyFrames;
    std::vector<const reconstruction::TextureKeyFrame *> all;
    for (std::size_t i = 0; i < views.size(); ++i) keyFrames.push_back(views[i].keyFrame(std::uint32_t(i + 1)));
    // Pointers are taken in a second loop, once keyFrames has stopped growing, because push_back
    // may move the elements.
    for (const auto &k : keyFrames) all.push_back(&k);

    const auto mapper = reconstruction::UVMapper::create();
    mapper->clear();
    std::vector<TextureCandidate> candidates;
    for (std::size_t t = 0; t < grid.triangles.size(); ++t) {
        const reconstruction::TextureTriangle triangle = grid.textureTriangle(t);
        if (!reconstruction::facesItsFirstNormal(triangle)) continue;
        // appendImageCandidates adds to the list, so without this the previous triangle's
        // candidates would be credited to this one.
        candidates.clear();
        reconstruction::appendImageCandidates(triangle, all, 320, 240, candidates);
        for (const TextureCandidate &c : candidates) mapper->addCandidate(std::int32_t(t), c);
    }
    // Weights depend on neighbouring triangles, so this has to wait until the candidates of the
    // whole mesh are in.
    mapper->computeWeights(grid.triangles);
    std::vector<TriangleSource> sources;
    reconstruction::TextureSourceSettings settings;
    settings.blending = blending;
    for (std::size_t t = 0; t < grid.triangles.size(); ++t) {
        mapper->getCandidates(std::int32_t(t), candidates);
        // Going through triangles in ascending order keeps the sources of one triangle next to
        // each other, which the grouping loop further down relies on.
        reconstruction::appendTriangleSources(t, candidates, {}, settings, sources);
    }

    reconstruction::TextureRendererSettings atlas;
    atlas.maxAtlasSize = 1024; // 3 × 3 tiles of 320 × 240
    const auto renderer = reconstruction::TextureRenderer::create(atlas);
    // The images stay alive until the function returns, in case the renderer's bitmaps only refer
    // to them; when the vector grows, the cv::Mat headers move but their pixel buffers do not.
    std::vector<cv::Mat> images;
    for (std::size_t i = 0; i < views.size(); ++i) {
        images.push_back(renderPlane(views[i]));
        // The engine's bitmaps hold red, green, blue.
        cv::cvtColor(images.back(), images.back(), cv::COLOR_BGR2RGB);
        // The ids must match those given to the key frames above, i + 1, because sources name
        // their tile by key-frame id.
        renderer->addKeyFrame(std::int32_t(i + 1), *orvanta::Bitmap::createReference(images.back()));
    }
    renderer->reserveColorBlocks(0);
    renderer->resetTexture();
    // One triangle's sources at a time, primary first.
    std::vector<std::array<std::array<float, 2>, 3>> faceUvs(grid.triangles.size());
    std::vector<bool> textured(grid.triangles.size(), false);
    for (std::size_t begin = 0; begin < sources.size();) {
        std::size_t end = begin;
        std::vector<TextureCandidate> ofTriangle;
        // The first comparison is of a source with itself, so the group holds at least one entry
        // and begin moves forward each round.
        while (end < sources.size() && sources[end].triangle == sources[begin].triangle) {
            ofTriangle.push_back(sources[end++].candidate);
        }
        const TextureCandidate &primary = ofTriangle.front();
        const std::size_t t = sources[begin].triangle;
        for (std::size_t i = 0; i < 3; ++i) {
            // A face's texture coordinates lie in the primary key frame's tile; the other sources
            // are only blended in at that place and need no coordinates of their own here.
            faceUvs[t][i] = renderer->toAtlasUv(std::int32_t(primary.keyFrameId), primary.imagePoints[i]);
        }
        renderer->renderTriangle(std::int32_t(primary.keyFrameId), primary.imagePoints, ofTriangle);
        textured[t] = true;
        begin = end;
    }

    Figures figures;
    double errorSum = 0.0;
    const cv::Mat &texture = renderer->getTexture();
    for (std::size_t t = 0; t < grid.triangles.size(); ++t) {
        const reconstruction::TextureTriangle triangle = grid.textureTriangle(t);
        const Eigen::Vector3f centroid = (triangle.corners[0] + triangle.corners[1] + triangle.corners[2]) / 3.0f;
        bool seen = false;
        for (const test::PinholeView &view : views) {
            const Eigen::Vector4d p = view.worldToCamera * centroid.cast<double>().homogeneous();
            Eigen::Vector2d pixel;
            // The && order matters: pixel is uninitialised until project() has returned true. Only
            // the centroid is tested, so a face that crosses an image border can count as seen
            // although no image holds it whole.
            seen = seen || (view.project(p.head<3>(), pixel) && pixel.x() >= 0 && pixel.x() < view.width &&
                            pixel.y() >= 0 && pixel.y() < view.height);
        }
        if (!seen) continue;
        ++figures.seenFaces;
        if (!textured[t]) continue;
        ++figures.texturedSeenFaces;
        // The mean of the corner coordinates stands for the centroid. Under perspective the two
        // differ slightly in a tilted view, which is negligible for 5 cm cells but part of the
        // measured error.
        std::array<float, 2> uv{};
        for (const auto &corner : faceUvs[t]) {
            uv[0] += corner[0] / 3.0f;
            uv[1] += corner[1] / 3.0f;
        }
        // The true colour is in blue, green, red order, so the renderer's texture has to be in
        // that order too, although the images went in as red, green, blue.
        const cv::Vec3d difference = sample(texture, uv) - trueColour(centroid.x(), centroid.y());
        errorSum += (std::abs(difference[0]) + std::abs(difference[1]) + std::abs(difference[2])) / 3.0;
    }
    // With no textured face this yields an error of 0, which would pass the error limit; the
    // coverage check in the test catches that case.
    figures.meanAbsoluteError = errorSum / std::max(figures.texturedSeenFaces, 1);
    return figures;
}

TEST(TexturedPlane, AtlasColourAtFaceCentroidsMatchesTheSurface) {
    for (const bool blending : {true, false}) {
        SCOPED_TRACE(blending ? "blended" : "best image");
        const Figures figures = texturePlane(blending);
        std::printf("texturing (%s): mean absolute error %.2f grey levels, %d of %d seen faces textured\n",
                    blending ? "blended" : "best image", figures.meanAbsoluteError, figures.texturedSeenFaces,
                    figures.seenFaces);
        // Without a seen face both checks below would hold trivially, 0 ≤ 10 and 0 ≥ 0.
        ASSERT_GT(figures.seenFaces, 0);
        EXPECT_LE(figures.meanAbsoluteError, 10.0);
        // A tenth of the seen faces may stay without texture, since a face needs all three corners
        // inside one image while being seen takes only its centroid.
        EXPECT_GE(figures.texturedSeenFaces, 0.9 * figures.seenFaces);
    }
}

} // namespace
