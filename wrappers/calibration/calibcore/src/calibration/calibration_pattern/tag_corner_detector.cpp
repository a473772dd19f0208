#include "tag_corner_detector.h"

#include "apriltag_library.h"
#include "pattern_kinds.h"
#include "tag_edge_refinement.h"
#include "tag_face.h"
#include "tag_grid_growth.h"
#include "tag_search_image.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>

namespace calibcore {
namespace {

// One tag on its way to the output: its corners as found (by the library or
// by prediction from its neighbours) and as refined.
struct RefinedTag {
    int id = 0;
    float perimeter = 0.0f;
    std::array<Eigen::Vector2d, 4> found, refined;
    std::array<bool, 4> usable{true, true, true, true};
    // Placed by the tags around it: its corners were found on its edges
    // within a quarter of a side of where its neighbours put it, which a
    // lens's bend leaves some pixels off; how far they moved from there says
    // nothing of the refinement.
    bool placedByNeighbours = false;
};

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
        const cv::Mat searched = tagSearchImage(gray);
        AprilTagLibrary &library = AprilTagLibrary::forThisThread(data.blackBorderBits, data.quadDecimate);
        cornersFromTags(gray, library.detect(searched), accepted, rejected);
        // Outlines of tags under about 12 px are lost on the shrunk image; one
        // that gives no usable grid there is searched again at full size, which
        // costs only the frames that would otherwise give nothing.
        if (accepted.corners.empty() && data.quadDecimate > 1.0f) {
            AprilTagLibrary &fullSize = AprilTagLibrary::forThisThread(data.blackBorderBits, 1.0f);
            cornersFromTags(gray, fullSize.detect(searched), accepted, rejected);
        }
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
        const bool growable = data.grid.known();
        if (detections.empty() || (!growable && detections.size() < data.minTags)) return;
        std::stable_sort(detections.begin(), detections.end(),
                         [](const TagDetection &a, const TagDetection &b) { return a.id < b.id; });
        for (std::size_t i = 1; i < detections.size(); ++i) {
            if (detections[i].id == detections[i - 1].id) {
                // The same id twice means a stray tag in view: no corner can
                // be trusted. Said only of an image with enough tags to use.
                if (detections.size() >= data.minTags) std::fprintf(stderr, "Wild Apriltag detected. Hide them!\n");
                return;
            }
        }
        std::vector<RefinedTag> tags;
        for (const TagDetection &detection : detections) {
            RefinedTag tag;
            tag.id = detection.id;
            tag.perimeter = detection.perimeter;
            for (std::size_t j = 0; j < 4; ++j) tag.found[j] = detection.corners[j].cast<double>();
            tag.refined = tag.found;
            if (data.refineCorners)
                refineCorners(gray, tagSearchRadius(tag.perimeter), edgeSurroundings(tag.id, data.grid), faceOf(tag.id),
                              tag.refined, tag.usable);
            tags.push_back(tag);
        }
        if (growable && data.refineCorners) growTags(gray, tags);
        if (tags.size() < data.minTags) return;
        for (const RefinedTag &tag : tags) {
            const double radius = tagSearchRadius(tag.perimeter);
            for (std::size_t j = 0; j < 4; ++j) {
                const double shiftSquared = (tag.refined[j] - tag.found[j]).squaredNorm();
                const bool kept = tag.placedByNeighbours ||
                                  refinedCornerAccepted(shiftSquared, radius, data.maxRefineShift);
                DetectedCorners &target = tag.usable[j] && kept ? accepted : rejected;
                target.corners.push_back(tag.refined[j]);
                target.corner_ids.push_back(4 * tag.id + int(j));
                target.radii.push_back(radius);
            }
        }
    }

    const Data &settings() const override { return data; }

private:
    // The grid's tags that the library missed (on a printed grid, many),
    // found next to the found ones; the list stays in tag id order.
    void growTags(const cv::Mat &gray, std::vector<RefinedTag> &tags) const {
        GridTags known;
        for (const RefinedTag &tag : tags) known.emplace(tag.id, GridTag{tag.id, tag.refined, tag.usable});
        const std::vector<GrownTag> grown =
            growGrid(gray, known, data.grid, sharedTag36h11Layout(data.blackBorderBits), data.borderMargin);
        // A tag the library found merged with a printed grid's crossing
        // squares has corners on the squares: its edges, followed from
        // there, miss some corners or put them further from where the library
        // did than a refinement may move a corner. Such a tag is placed again
        // where the tags around it put it.
        for (RefinedTag &tag : tags) {
            const double radius = tagSearchRadius(tag.perimeter);
            bool misplaced = false;
            for (std::size_t j = 0; j < 4; ++j)
                misplaced = misplaced || !tag.usable[j] ||
                            (tag.refined[j] - tag.found[j]).squaredNorm() > radius * radius;
            if (!misplaced) continue;
            const auto predicted = predictedByNeighbours(tag.id, known, data.grid);
            if (!predicted) continue;
            const auto face = faceOf(tag.id);
            const TagEdgeRefinement edges =
                refineTagCornersOnEdges(gray, *predicted, edgeSurroundings(tag.id, data.grid), face ? &*face : nullptr);
            if (std::find(edges.refined.begin(), edges.refined.end(), false) != edges.refined.end()) continue;
            tag.found = *predicted;
            tag.refined = edges.corners;
            tag.usable = {true, true, true, true};
            tag.placedByNeighbours = true;
        }
        for (const GrownTag &g : grown) {
            RefinedTag tag;
            tag.id = g.tag.id;
            tag.found = g.predicted;
            tag.refined = g.tag.corners;
            tag.placedByNeighbours = true;
            for (std::size_t j = 0; j < 4; ++j)
                tag.perimeter += float((g.tag.corners[(j + 1) % 4] - g.tag.corners[j]).norm());
            tags.push_back(tag);
        }
        std::stable_sort(tags.begin(), tags.end(),
                         [](const RefinedTag &a, const RefinedTag &b) { return a.id < b.id; });
    }

    // Corners from the tag's edges. Where an edge cannot be followed (cut by
    // the image border), a corner that is a crossing is refined on its
    // gradients, which are symmetric there; a lone corner would be pulled into
    // the tag, and a hidden one anywhere, so they are kept only as rejected.
    static void refineCorners(const cv::Mat &gray, double radius, const TagEdgeSurroundings &around,
                              const std::optional<TagFace> &face, std::array<Eigen::Vector2d, 4> &corners,
                              std::array<bool, 4> &usable) {
        const TagEdgeRefinement edges = refineTagCornersOnEdges(gray, corners, around, face ? &*face : nullptr);
        for (std::size_t j = 0; j < 4; ++j) {
            if (edges.refined[j]) {
                corners[j] = edges.corners[j];
            } else if (!edges.hidden[j] && tagCornerIsCrossing(gray, corners, j)) {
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

    // The face the grid prints with the tag's id.
    std::optional<TagFace> faceOf(int id) const {
        const TagFamilyLayout &family = sharedTag36h11Layout(data.blackBorderBits);
        if (id < 0 || std::size_t(id) >= family.codes.size()) return std::nullopt;
        return tagFace(family, family.codes[std::size_t(id)]);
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
