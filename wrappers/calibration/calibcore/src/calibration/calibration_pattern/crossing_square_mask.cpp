#include "crossing_square_mask.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

namespace calibcore {
namespace {

// Share of a square's side it is grown by on every side: covers the
// homography's error (the lens bends the grid) at the cost of a small notch
// in the tag corners, which the library's quad fit bridges.
constexpr double MASK_GROWTH = 0.2;
// Found tags within this many grid pitches of a square place it when none
// touches it.
constexpr double NEARBY_PITCHES = 2.0;
// Most pixels a tag corner may lie off the homography and still count.
constexpr double RANSAC_THRESHOLD = 3.0;

} // namespace

cv::Mat withCrossingSquaresMasked(const cv::Mat &gray, const std::vector<TagDetection> &tags,
                                  const AprilGridLayout &layout) {
    if (layout.cols <= 0 || layout.rows <= 0 || !(layout.tagSpacing > 0.0)) return {};
    // Grid plane in units of a tag's edge, tag (r, c) at c and r pitches.
    const double pitch = 1.0 + layout.tagSpacing;
    const std::array<cv::Point2d, 4> unitCorners = {cv::Point2d(0, 0), cv::Point2d(1, 0), cv::Point2d(1, 1),
                                                    cv::Point2d(0, 1)};
    auto originOf = [&](int id) { return cv::Point2d((id % layout.cols) * pitch, (id / layout.cols) * pitch); };
    std::vector<cv::Point2d> plane, image;
    // Each found tag's own homography: a lens bends the grid, so a square
    // next to a found tag is placed by that tag.
    std::map<int, cv::Mat> local;
    std::map<int, std::array<cv::Point2d, 4>> cornersOf;
    for (const TagDetection &tag : tags) {
        if (!tag.valid || tag.id < 0 || tag.id / layout.cols >= layout.rows) continue;
        std::vector<cv::Point2f> tagPlane, tagImage;
        for (std::size_t j = 0; j < 4; ++j) {
            plane.push_back(originOf(tag.id) + unitCorners[j]);
            image.emplace_back(tag.corners[j].x(), tag.corners[j].y());
            tagPlane.emplace_back(plane.back());
            tagImage.emplace_back(image.back());
        }
        local.emplace(tag.id, cv::getPerspectiveTransform(tagPlane, tagImage));
        for (std::size_t j = 0; j < 4; ++j) cornersOf[tag.id][j] = image[image.size() - 4 + j];
    }
    if (plane.size() < 16) return {};
    const cv::Mat global = cv::findHomography(plane, image, cv::RANSAC, RANSAC_THRESHOLD);
    if (global.empty()) return {};
    cv::Mat masked = gray.clone();
    const double s = layout.tagSpacing, grow = MASK_GROWTH * s;
    std::vector<cv::Point2d> square(4), projected;
    // Only squares near the found tags: the rest are out of view or wait for
    // the next run.
    int firstRow = layout.rows, lastRow = 0, firstCol = layout.cols, lastCol = 0;
    for (const auto &entry : local) {
        firstRow = std::min(firstRow, entry.first / layout.cols);
        lastRow = std::max(lastRow, entry.first / layout.cols + 1);
        firstCol = std::min(firstCol, entry.first % layout.cols);
        lastCol = std::max(lastCol, entry.first % layout.cols + 1);
    }
    const int reach = int(std::ceil(NEARBY_PITCHES)) + 1;
    for (int r = std::max(0, firstRow - reach); r <= std::min(layout.rows, lastRow + reach); ++r) {
        for (int c = std::max(0, firstCol - reach); c <= std::min(layout.cols, lastCol + reach); ++c) {
            // A square is placed by a found tag it touches, else by the found
            // tags around it: under a lens either is closer than the whole
            // grid's homography.
            cv::Mat nearby;
            const cv::Mat *H = &global;
            std::vector<cv::Point2d> nearPlane, nearImage;
            for (const auto &[id, homography] : local) {
                const double distance =
                    std::max(std::abs(id % layout.cols + 0.5 - c), std::abs(id / layout.cols + 0.5 - r));
                if (distance < 1.0) {
                    H = &homography;
                    nearPlane.clear();
                    break;
                }
                if (distance > NEARBY_PITCHES) continue;
                for (std::size_t j = 0; j < 4; ++j) {
                    nearPlane.push_back(originOf(id) + unitCorners[j]);
                    nearImage.push_back(cornersOf.at(id)[j]);
                }
            }
            if (nearPlane.size() >= 8) {
                nearby = cv::findHomography(nearPlane, nearImage, 0);
                if (!nearby.empty()) H = &nearby;
            }
            const double x0 = c * pitch - s - grow, y0 = r * pitch - s - grow, x1 = c * pitch + grow,
                         y1 = r * pitch + grow;
            square = {cv::Point2d(x0, y0), cv::Point2d(x1, y0), cv::Point2d(x1, y1), cv::Point2d(x0, y1)};
            cv::perspectiveTransform(square, projected, *H);
            std::vector<cv::Point> polygon;
            for (const cv::Point2d &p : projected) {
                // Far outside the image (or behind the camera): not in view.
                if (!(std::abs(p.x) < 4.0 * (gray.cols + 1) && std::abs(p.y) < 4.0 * (gray.rows + 1))) break;
                polygon.emplace_back(cvRound(p.x), cvRound(p.y));
            }
            if (polygon.size() == 4) cv::fillConvexPoly(masked, polygon, cv::Scalar(255));
        }
    }
    return masked;
}

} // namespace calibcore
