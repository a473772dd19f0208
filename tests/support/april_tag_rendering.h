#ifndef ORVANTA_TESTS_SUPPORT_APRIL_TAG_RENDERING_H
#define ORVANTA_TESTS_SUPPORT_APRIL_TAG_RENDERING_H

// AprilTags drawn from the library's own bits (apriltag_to_image) into a
// camera image: every pixel's ray meets the tag plane, whose point picks the
// tag cell (a few rays per pixel smooth the edges). The tag frame is the
// library's: x right, y down in the drawing, z into the tag, origin at the
// centre; `size` spans the cells inside the white border.

#include "tracker/camera/camera.h"

#include <apriltag/apriltag.h>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/core/types.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

namespace test {

struct PlacedTag {
    int id = 0;
    double size = 0.16; // metres
    // Tag coordinates into camera coordinates.
    Eigen::Isometry3d tagToCamera = Eigen::Isometry3d::Identity();
};

// Tag coordinates into camera coordinates: turned about `axis`, then placed.
inline Eigen::Isometry3d tagPose(const Eigen::Vector3d &position, const Eigen::Vector3d &axis, double degrees) {
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.linear() = Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
    pose.translation() = position;
    return pose;
}

class TagDrawing {
public:
    TagDrawing(apriltag_family_t &family, int id)
        : image(apriltag_to_image(&family, id)), widthAtBorder(family.width_at_border), totalWidth(family.total_width) {
    }
    // The library's image destructor lives in its utilities library, which
    // nothing else needs: it frees the pixels and the record.
    ~TagDrawing() {
        std::free(image->buf);
        std::free(image);
    }
    TagDrawing(const TagDrawing &) = delete;
    TagDrawing &operator=(const TagDrawing &) = delete;

    // Grey value at tag-plane point (x, y): the drawing in a white margin of
    // one cell (families whose outer ring holds data need it); negative
    // beyond.
    int sample(double x, double y, double size) const {
        const double cell = size / widthAtBorder;
        const double offset = 0.5 * (totalWidth - widthAtBorder);
        const double col = (x + 0.5 * size) / cell + offset, row = (y + 0.5 * size) / cell + offset;
        if (col < -1.0 || row < -1.0 || col >= image->width + 1.0 || row >= image->height + 1.0) return -1;
        if (col < 0.0 || row < 0.0 || col >= image->width || row >= image->height) return 255;
        return image->buf[int(row) * image->stride + int(col)];
    }

private:
    image_u8_t *image;
    int widthAtBorder, totalWidth;
};

// Where the pixel's ray meets the tag's plane, in tag coordinates; false
// when it does not meet it in front of the camera.
inline bool rayOnTag(const tracker::Camera &camera, const PlacedTag &tag, const Eigen::Vector2d &pixel,
                     Eigen::Vector3d &onTag, double *distance = nullptr) {
    Eigen::Vector3d ray;
    if (!camera.pixelToRay(pixel, ray)) return false;
    const Eigen::Matrix3d r = tag.tagToCamera.linear().transpose();
    const Eigen::Vector3d origin = -(r * tag.tagToCamera.translation()), direction = r * ray;
    if (std::abs(direction.z()) < 1e-12) return false;
    const double lambda = -origin.z() / direction.z();
    if (lambda <= 0.0) return false;
    onTag = origin + lambda * direction;
    if (distance) *distance = lambda * ray.norm();
    return true;
}

// The pixels (with a margin) that may show the tag's drawing.
inline cv::Rect tagPixelBounds(const tracker::Camera &camera, const PlacedTag &tag, int width, int height) {
    const double reach = 1.2 * tag.size;
    double x0 = width, y0 = height, x1 = -1.0, y1 = -1.0;
    for (int i = 0; i <= 16; ++i) {
        for (int side = 0; side < 4; ++side) {
            const double s = -reach + 2.0 * reach * i / 16.0;
            const double x = side < 2 ? s : (side == 2 ? -reach : reach), y = side < 2 ? (side ? reach : -reach) : s;
            Eigen::Vector2d pixel;
            if (!camera.rayToPixel(tag.tagToCamera * Eigen::Vector3d(x, y, 0.0), pixel)) return {0, 0, width, height};
            x0 = std::min(x0, pixel.x());
            y0 = std::min(y0, pixel.y());
            x1 = std::max(x1, pixel.x());
            y1 = std::max(y1, pixel.y());
        }
    }
    const cv::Rect bounds(int(std::floor(x0)) - 2, int(std::floor(y0)) - 2, int(x1 - x0) + 6, int(y1 - y0) + 6);
    return bounds & cv::Rect(0, 0, width, height);
}

// An 8-bit image of the tags on a grey background; `stride` > width pads the
// rows (the padding holds 255).
inline cv::Mat renderTags(const tracker::Camera &camera, apriltag_family_t &family, const std::vector<PlacedTag> &tags,
                          int stride = 0, int background = 128, int raysPerSide = 4) {
    int width = 0, height = 0;
    camera.imageSize(width, height);
    cv::Mat buffer(height, std::max(stride, width), CV_8UC1, cv::Scalar(255));
    cv::Mat image = buffer.colRange(0, width);
    image.setTo(background);
    for (const PlacedTag &tag : tags) {
        const TagDrawing drawing(family, tag.id);
        const cv::Rect bounds = tagPixelBounds(camera, tag, width, height);
        for (int y = bounds.y; y < bounds.y + bounds.height; ++y) {
            for (int x = bounds.x; x < bounds.x + bounds.width; ++x) {
                int sum = 0;
                for (int sy = 0; sy < raysPerSide; ++sy) {
                    for (int sx = 0; sx < raysPerSide; ++sx) {
                        const Eigen::Vector2d pixel(x - 0.5 + (sx + 0.5) / raysPerSide,
                                                    y - 0.5 + (sy + 0.5) / raysPerSide);
                        Eigen::Vector3d onTag;
                        const int v =
                            rayOnTag(camera, tag, pixel, onTag) ? drawing.sample(onTag.x(), onTag.y(), tag.size) : -1;
                        sum += v >= 0 ? v : image.at<std::uint8_t>(y, x);
                    }
                }
                image.at<std::uint8_t>(y, x) = std::uint8_t(sum / (raysPerSide * raysPerSide));
            }
        }
    }
    return image;
}

// The z value (millimetres, 16 bits) of the tag planes at each pixel; 0
// where no tag is.
inline cv::Mat renderTagDepth(const tracker::Camera &camera, const std::vector<PlacedTag> &tags) {
    int width = 0, height = 0;
    camera.imageSize(width, height);
    cv::Mat depth(height, width, CV_16UC1, cv::Scalar(0));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double nearest = std::numeric_limits<double>::infinity();
            for (const PlacedTag &tag : tags) {
                Eigen::Vector3d onTag;
                if (!rayOnTag(camera, tag, Eigen::Vector2d(x, y), onTag)) continue;
                const double h = 0.5 * tag.size;
                if (std::abs(onTag.x()) > 1.5 * h || std::abs(onTag.y()) > 1.5 * h) continue;
                nearest = std::min(nearest, (tag.tagToCamera * onTag).z());
            }
            if (std::isfinite(nearest)) depth.at<std::uint16_t>(y, x) = std::uint16_t(std::lround(nearest * 1000.0));
        }
    }
    return depth;
}

} // namespace test

#endif
