#include "tag_corner_detector.h"

#include "apriltag_library.h"
#include "crossing_square_mask.h"
#include "pattern_kinds.h"
#include "tag_edge_refinement.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <unordered_map>

namespace calibcore {
namespace {

// Most runs of the tag library on the image with a printed grid's crossing
// squares painted out.
constexpr int MASKED_RUNS = 4;

class TagCornerDetectorImpl : public TagCornerDetector {
public:
    TagCornerDetectorImpl(int tagCount, const AprilGridLayout &grid) {
        data.tagCount = tagCount;
        data.grid = grid;
    }

    void detect(const std::shared_ptr<ManagedImage<std::uint16_t>> &image, DetectedCorners &accepted,
                DetectedCorners &rejected) override {
        accepted = DetectedCorners();
        rejected = DetectedCorners();
        const cv::Mat gray = pattern_kinds::highBytes(*image);
        cornersFromTags(gray, findTags(gray), accepted, rejected);
    }

    void cornersFromTags(const cv::Mat &gray, std::vector<TagDetection> detections, DetectedCorners &accepted,
                         DetectedCorners &rejected) const override {
        accepted = DetectedCorners();
        rejected = DetectedCorners();
        const double margin = data.borderMargin;
        auto unusable = [&](const TagDetection &tag) {
            for (const Eigen::Vector2f &corner : tag.corners) {
                const double x = corner.x(), y = corner.y();
                if (x < margin || x > gray.cols - margin || y < margin || y > gray.rows - margin) return true;
            }
            return !tag.valid || tag.id >= data.tagCount;
        };
        detections.erase(std::remove_if(detections.begin(), detections.end(), unusable), detections.end());
        if (detections.size() < data.minTags) return;
        std::stable_sort(detections.begin(), detections.end(),
                         [](const TagDetection &a, const TagDetection &b) { return a.id < b.id; });
        for (std::size_t i = 1; i < detections.size(); ++i) {
            if (detections[i].id == detections[i - 1].id) {
                // The same id twice means a stray tag in view: no corner can be trusted.
                std::fprintf(stderr, "Wild Apriltag detected. Hide them!\n");
                return;
            }
        }
        for (const TagDetection &tag : detections) {
            const double radius = tagSearchRadius(tag.perimeter);
            std::array<Eigen::Vector2d, 4> unrefined;
            for (std::size_t j = 0; j < 4; ++j) unrefined[j] = tag.corners[j].cast<double>();
            std::array<Eigen::Vector2d, 4> refined = unrefined;
            std::array<bool, 4> usable{true, true, true, true};
            if (data.refineCorners) refineCorners(gray, radius, refined, usable);
            for (std::size_t j = 0; j < 4; ++j) {
                const double shiftSquared = (refined[j] - unrefined[j]).squaredNorm();
                DetectedCorners &target =
                    usable[j] && refinedCornerAccepted(shiftSquared, radius, data.maxRefineShift) ? accepted : rejected;
                target.corners.push_back(refined[j]);
                target.corner_ids.push_back(4 * tag.id + int(j));
                target.radii.push_back(radius);
            }
        }
    }

    const Data &settings() const override { return data; }

private:
    // A printed grid has black squares at the crossings of its gaps, which
    // touch the tag corners around them: the tag library misses tags, and
    // puts some corners of those it finds on a square. On a printed grid (or
    // when too few tags were found to tell) the library runs again: first, if
    // some but too few tags fix the grid, on the image with its dark regions
    // thinned; then on the image with the squares painted out where the tags
    // found so far put them, again while that finds more.
    std::vector<TagDetection> findTags(const cv::Mat &gray) const {
        AprilTagLibrary &library = AprilTagLibrary::forThisThread(data.blackBorderBits);
        std::vector<TagDetection> detections;
        // Where in `detections` each tag of the grid is, once found.
        std::unordered_map<int, std::size_t> position;
        std::size_t foundCount = 0;
        bool printedGrid = false;
        // replace: a tag found before takes the new corners (the first run's
        // corners of a tag merged with a square may lie on the square).
        auto add = [&](const std::vector<TagDetection> &tags, bool first, bool replace) {
            for (const TagDetection &tag : tags) {
                const bool usable = tag.valid && tag.id >= 0 && tag.id < data.tagCount;
                // The first run's tags all go on, so that a repeated id is still seen.
                if (first) detections.push_back(tag);
                if (!usable) continue;
                const auto known = position.find(tag.id);
                if (known != position.end()) {
                    if (replace) detections[known->second] = tag;
                    continue;
                }
                if (!first) detections.push_back(tag);
                position.emplace(tag.id, detections.size() - 1);
                ++foundCount;
                const Eigen::Vector2d centre =
                    (tag.corners[0] + tag.corners[1] + tag.corners[2] + tag.corners[3]).cast<double>() / 4.0;
                for (const Eigen::Vector2f &corner : tag.corners)
                    printedGrid = printedGrid || tagCornerIsCrossing(gray, corner.cast<double>(), centre);
            }
        };
        add(library.detect(gray), true, false);
        if (!printedGrid && foundCount >= data.minTags) return detections;
        // Not without any tag: an image without the grid, common in a
        // calibration video, would pay for the run at twice its size.
        if (foundCount > 0 && foundCount < data.minTags) add(thinnedTags(library, gray), false, false);
        // Each run places the squares by the tags found so far; the first
        // also moves every tag to its corners on the masked image.
        const std::size_t tagCount = std::size_t(std::max(data.tagCount, 0));
        for (int run = 0; run < MASKED_RUNS && (run == 0 || foundCount < tagCount); ++run) {
            const std::size_t before = foundCount;
            const cv::Mat masked = withCrossingSquaresMasked(gray, withEdgeCorners(gray, detections), data.grid);
            if (masked.empty()) break;
            add(library.detect(masked), false, true);
            if (run > 0 && foundCount == before) break;
        }
        return detections;
    }

    // Tags on the image at twice its size with the dark regions thinned by a
    // pixel there: parts the squares from the tags, and keeps the data cells
    // of small tags, which a pixel at full size would erase.
    static std::vector<TagDetection> thinnedTags(AprilTagLibrary &library, const cv::Mat &gray) {
        cv::Mat doubled, thinned;
        cv::resize(gray, doubled, cv::Size(2 * gray.cols, 2 * gray.rows), 0, 0, cv::INTER_LINEAR);
        cv::dilate(doubled, thinned, cv::Mat());
        std::vector<TagDetection> tags = library.detect(thinned);
        // Pixel centres at whole numbers at either size.
        for (TagDetection &tag : tags) {
            for (Eigen::Vector2f &corner : tag.corners) corner = (corner.array() + 0.5f) / 2.0f - 0.5f;
            tag.perimeter /= 2.0f;
        }
        return tags;
    }

    // The tags with their corners on their edges where those are found: the
    // squares are placed from them.
    static std::vector<TagDetection> withEdgeCorners(const cv::Mat &gray, std::vector<TagDetection> tags) {
        for (TagDetection &tag : tags) {
            std::array<Eigen::Vector2d, 4> corners;
            for (std::size_t j = 0; j < 4; ++j) corners[j] = tag.corners[j].cast<double>();
            const TagEdgeRefinement edges = refineTagCornersOnEdges(gray, corners);
            for (std::size_t j = 0; j < 4; ++j) tag.corners[j] = edges.corners[j].cast<float>();
        }
        return tags;
    }

    // Corners from the tag's edges. Where an edge cannot be followed (cut by
    // the image border, hidden), a corner that is a crossing is refined on its
    // gradients, which are symmetric there; a lone corner would be pulled into
    // the tag, so it is kept only as rejected.
    static void refineCorners(const cv::Mat &gray, double radius, std::array<Eigen::Vector2d, 4> &corners,
                              std::array<bool, 4> &usable) {
        const TagEdgeRefinement edges = refineTagCornersOnEdges(gray, corners);
        const Eigen::Vector2d centre = (corners[0] + corners[1] + corners[2] + corners[3]) / 4.0;
        for (std::size_t j = 0; j < 4; ++j) {
            if (edges.refined[j]) {
                corners[j] = edges.corners[j];
            } else if (tagCornerIsCrossing(gray, corners[j], centre)) {
                std::vector<cv::Point2f> point{cv::Point2f(float(corners[j].x()), float(corners[j].y()))};
                const int window = static_cast<int>(std::ceil(radius + 1.0));
                cv::cornerSubPix(gray, point, cv::Size(window, window), cv::Size(-1, -1),
                                 cv::TermCriteria(cv::TermCriteria::MAX_ITER | cv::TermCriteria::EPS, 100, 0.01));
                corners[j] = Eigen::Vector2d(point[0].x, point[0].y);
            } else {
                usable[j] = false;
            }
        }
    }

    Data data;
};

} // namespace

double tagSearchRadius(float perimeter) { return std::max(2.0, 0.075 * double(perimeter) / 4.0 - 1.0); }

bool refinedCornerAccepted(double shiftSquared, double radius, double maxRefineShift) {
    const double limit = maxRefineShift > 0.0 && maxRefineShift < radius ? maxRefineShift : radius;
    return shiftSquared <= limit * limit;
}

std::unique_ptr<TagCornerDetector> TagCornerDetector::create(int tagCount, const AprilGridLayout &grid) {
    return std::make_unique<TagCornerDetectorImpl>(tagCount, grid);
}

} // namespace calibcore
