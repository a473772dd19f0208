/*
 * Projects a depth image forward into the target view, one depth sample at a time. The constructor
 * turns the depth camera's model into a table of rays, so align() needs just a multiplication per
 * sample to get a 3D point. That point goes through depthToTarget and the target camera's
 * projection, and paint() writes its new depth into a 16-bit image, keeping the smallest value per
 * pixel. Image sizes are fixed at construction, because the table and the paint radii depend on
 * them. align() is const and writes to a bitmap it creates itself, so calls share nothing but
 * read-only members.
 */
#include "api/mapping/aligner.h"

#include "api/mapping/bitmap_view.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace slam {
namespace {

using orvanta::mapping::Frame;

// Half the side of the square a sample paints, so that a target finer than
// the depth image is covered without holes.
int paintRadius(int targetSize, int depthSize) {
    // The 0.01 keeps an exact ratio from rounding up to a larger square. A 1280 target over a 640
    // depth image gives 1.99, so radius 1 and a square 3 pixels wide; equal sizes give 0.99, so
    // radius 0 and a single pixel.
    const double radius = double(targetSize) / double(depthSize) - 0.01;
    return radius >= 1.0 ? int(radius) : 0;
}

class AlignerImpl : public Aligner {
public:
    AlignerImpl(std::shared_ptr<const orvanta::Camera> camera, const Matrix4 &depthToTarget, int targetWidth,
                int targetHeight, int depthWidth, int depthHeight)
        : depthCamera(std::move(camera)), depthToTarget(depthToTarget), targetWidth(targetWidth),
          targetHeight(targetHeight), depthWidth(depthWidth), depthHeight(depthHeight),
          radiusX(paintRadius(targetWidth, depthWidth)), radiusY(paintRadius(targetHeight, depthHeight)) {
        if (!depthCamera) util::throwError("Cannot build a depth aligner without a depth camera.");
        if (targetWidth < 1 || targetHeight < 1 || depthWidth < 1 || depthHeight < 1) {
            util::throwError("Cannot align a %dx%d depth image to a %dx%d image.", depthWidth, depthHeight, targetWidth,
                             targetHeight);
        }
        // The pair (-1, -1) marks a pixel without a usable ray. It stays where the camera cannot
        // convert the pixel or the ray does not point forward, and align() skips such pixels by
        // testing the first component.
        rays.assign(std::size_t(depthWidth) * std::size_t(depthHeight), {-1.0, -1.0});
        for (int x = 0; x < depthWidth; ++x) {
            for (int y = 0; y < depthHeight; ++y) {
                orvanta::Vector3d ray{0.0, 0.0, 0.0};
                if (depthCamera->pixelToRay({float(x), float(y)}, ray) && ray.z > 0.0) {
                    // Scaling the ray to z = 1 lets align() multiply it by the depth directly: ray
                    // (0.2, 0.1, 0.5) is stored as (0.4, 0.2), and at depth 2 it gives the point
                    // (0.8, 0.4, 2).
                    rays[std::size_t(y) * std::size_t(depthWidth) + std::size_t(x)] = {ray.x / ray.z, ray.y / ray.z};
                }
            }
        }
    }

    std::shared_ptr<Frame> align(const std::shared_ptr<const Frame> &target,
                                 const std::shared_ptr<const Frame> &depth) const override {
        if (!target || !target->image || !target->cameraPose.camera || !depth || !depth->image) {
            util::throwError("Cannot align depth without a target camera, a target image and a depth image.");
        }
        // The loops below index the ray table and the output by the sizes given at construction,
        // so images of another size must be refused before any pixel is read.
        checkSize("target", *target->image, targetWidth, targetHeight);
        checkSize("depth", *depth->image, depthWidth, depthHeight);
        const cv::Mat depthPixels = viewOf(*depth->image);
        if (depthPixels.type() != CV_16UC1) util::throwError("A depth image to align must have 16-bit pixels.");
        const orvanta::Camera &targetCamera = *target->cameraPose.camera;
        const double depthScale = depth->depthScale;

        std::shared_ptr<util::Bitmap> aligned =
            util::Bitmap::create(targetWidth, targetHeight, orvanta::ColorFormat::GRAY16);
        cv::Mat &out = aligned->getMat();
        const Matrix4 &m = depthToTarget;
        for (int y = 0; y < depthHeight; ++y) {
            const std::uint16_t *row = depthPixels.ptr<std::uint16_t>(y);
            const std::pair<double, double> *rayRow = &rays[std::size_t(y) * std::size_t(depthWidth)];
            for (int x = 0; x < depthWidth; ++x) {
                const std::uint16_t d = row[x];
                if (d == 0 || rayRow[x].first == -1.0) continue;
                const double z = double(float(float(d) * depthScale));
                const double p[4] = {z * rayRow[x].first, z * rayRow[x].second, z, 1.0};
                double q[4];
                // The matrix is indexed row first and multiplies a column vector, so the
                // translation sits in the fourth column.
                for (int r = 0; r < 4; ++r) q[r] = m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2] + m[r][3] * p[3];
                const orvanta::Vector3d point{q[0] / q[3], q[1] / q[3], q[2] / q[3]};
                orvanta::PixelCoordinates pixel{0.0f, 0.0f};
                if (!targetCamera.rayToPixel(point, pixel)) continue;
                // Truncation toward zero; the range check keeps what truncates in.
                if (!(pixel.x > -1.0f && pixel.x < float(targetWidth) && pixel.y > -1.0f &&
                      pixel.y < float(targetHeight))) {
                    continue;
                }
                // A pixel at -0.4 lands in column 0, while -1.0 was rejected above. The negated
                // range test also rejects NaN, which must not reach these casts.
                const int u = int(pixel.x), v = int(pixel.y);
                // The value stored is the depth along the target camera's axis, in the depth
                // frame's own units. With a scale of 0.001, a point at 1.3 becomes about 1300,
                // with the fraction dropped. This is why the result can carry the same depthScale.
                const double units = point.z / depthScale;
                // Converting a NaN, infinite or too large double to a 64-bit integer is undefined,
                // so such samples are dropped first.
                if (!(std::fabs(units) < 9.0e18)) continue; // no integer part to keep
                const std::uint16_t value = std::uint16_t(std::int64_t(units));
                paint(out, u, v, value);
            }
        }

        auto result = std::make_shared<Frame>();
        result->cameraPose = target->cameraPose;
        result->image = std::move(aligned);
        result->depthScale = depthScale;
        return result;
    }

private:
    static void checkSize(const char *role, const orvanta::Bitmap &image, int width, int height) {
        if (image.getWidth() != width || image.getHeight() != height) {
            util::throwError("Cannot align with a %dx%d %s image: the aligner of this camera was built for %dx%d.",
                             image.getWidth(), image.getHeight(), role, width, height);
        }
    }

    // The nearest surface wins; 0 marks pixels no sample reached.
    void paint(cv::Mat &out, int u, int v, std::uint16_t value) const {
        // The square is clipped to the picture: rows and columns before 0 are skipped, and the
        // loops end at the far edge.
        for (int row = v - radiusY; row <= v + radiusY; ++row) {
            if (row < 0) continue;
            if (row >= targetHeight) break;
            std::uint16_t *pixels = out.ptr<std::uint16_t>(row);
            for (int column = u - radiusX; column <= u + radiusX; ++column) {
                if (column < 0) continue;
                if (column >= targetWidth) break;
                std::uint16_t &pixel = pixels[column];
                // If 1300, 900 and 1500 reach one pixel in that order, it ends at 900, so the
                // result does not depend on the order of the samples.
                if (pixel == 0 || pixel > value) pixel = value;
            }
        }
    }

    // Used while the ray table is filled; align() works from the table instead.
    std::shared_ptr<const orvanta::Camera> depthCamera;
    // Row by row, the entry of pixel (x, y) at y * depthWidth + x, holding x/z and y/z of its ray.
    std::vector<std::pair<double, double>> rays;
    Matrix4 depthToTarget;
    int targetWidth;
    int targetHeight;
    int depthWidth;
    int depthHeight;
    int radiusX;
    int radiusY;
};

} // namespace

Aligner::~Aligner() = default;

std::unique_ptr<Aligner> Aligner::build(std::shared_ptr<const orvanta::Camera> depthCamera,
                                        const Matrix4 &depthToTarget, int targetWidth, int targetHeight, int depthWidth,
                                        int depthHeight) {
    return std::make_unique<AlignerImpl>(std::move(depthCamera), depthToTarget, targetWidth, targetHeight, depthWidth,
                                         depthHeight);
}

} // namespace slam
