/*
 * Spreads outward from the known tags of a grid. A queue holds the places beside known tags; each
 * is predicted from its neighbours through a plane homography, measured on the image's edges and
 * checked against the code its place should carry. An accepted tag goes into the caller's map at
 * once, so it helps predict later places, and its own neighbours join the queue. A rejected place
 * comes up again only through a queue entry made by another tag beside it, and the tries per place
 * are bounded, so the loop ends.
 */
#include "tag_grid_growth.h"

#include "tag_code_reading.h"
#include "tag_face.h"
#include "tag_homography.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

namespace calibcore {
namespace {

// A tag is tried again when more of its neighbours are known, at most this
// many times.
constexpr int MOST_TRIES = 3;
// Shortest predicted side (px) whose edges can be located.
constexpr double SHORTEST_SIDE = 8.0;

const std::array<Eigen::Vector2d, 4> UNIT_CORNERS = {Eigen::Vector2d(0, 0), Eigen::Vector2d(1, 0),
                                                     Eigen::Vector2d(1, 1), Eigen::Vector2d(0, 1)};

// Tag id's corner j on the grid plane, in units of a tag's side.
Eigen::Vector2d planeCorner(int id, std::size_t j, const AprilGridLayout &layout) {
    // Sides have length 1, so with a spacing of 0.3 tags start 1.3 apart. With 6 columns, id 8 is
    // at column 2, row 1, and its corner 2 lies at (2.6 + 1, 1.3 + 1) = (3.6, 2.3).
    const double pitch = 1.0 + layout.tagSpacing;
    return Eigen::Vector2d((id % layout.cols) * pitch, (id / layout.cols) * pitch) + UNIT_CORNERS[j];
}

// Calls visit with the id of every grid place next to tag id (itself left out).
template <typename Visit>
void forNeighbourIds(int id, const AprilGridLayout &layout, Visit visit) {
    const int r = id / layout.cols, c = id % layout.cols;
    // Diagonal places count as neighbours. Clamping to the grid leaves an inner tag eight of them
    // and a tag in the corner of a larger grid three.
    for (int nr = std::max(0, r - 1); nr <= std::min(layout.rows - 1, r + 1); ++nr) {
        for (int nc = std::max(0, c - 1); nc <= std::min(layout.cols - 1, c + 1); ++nc) {
            const int neighbour = nr * layout.cols + nc;
            if (neighbour != id) visit(neighbour);
        }
    }
}

// Calls visit for every known tag next to tag id (itself left out).
template <typename Visit>
void forNeighbours(int id, const AprilGridLayout &layout, const GridTags &known, Visit visit) {
    forNeighbourIds(id, layout, [&](int neighbour) {
        const auto tag = known.find(neighbour);
        if (tag != known.end()) visit(tag->second);
    });
}

// Works on references to the caller's image, map and family, so an object must not outlive them;
// growGrid uses it as a temporary within one call.
class GridGrowth {
public:
    GridGrowth(const cv::Mat &gray, GridTags &known, const AprilGridLayout &layout, const TagFamilyLayout &family,
               double margin)
        : gray(gray), known(known), layout(layout), family(family), margin(margin) {}

    std::vector<GrownTag> grow() {
        // This pass only fills the queue. Tags are added to known in the loop below, because an
        // insertion here could rehash the map and invalidate the iterator.
        for (const auto &entry : known) {
            if (inGrid(entry.first)) queueNeighbours(entry.first);
        }
        while (!queue.empty()) {
            const int id = queue.front();
            queue.pop_front();
            // Several neighbours can queue the same place; entries left over after it was accepted
            // are dropped here.
            if (known.count(id)) continue;
            tryTag(id);
        }
        return grown;
    }

private:
    bool inGrid(int id) const {
        // The id also indexes family.codes in tryTag, so grid places beyond the family's last code
        // are left out: with 30 codes, a 6 x 6 grid is grown only up to id 29.
        return id >= 0 && id < layout.cols * layout.rows && std::size_t(id) < family.codes.size();
    }

    void queueNeighbours(int id) {
        forNeighbourIds(id, layout, [&](int neighbour) {
            if (inGrid(neighbour) && !known.count(neighbour)) queue.push_back(neighbour);
        });
    }

    void tryTag(int id) {
        int neighbours = 0;
        forNeighbours(id, layout, known, [&](const GridTag &) { ++neighbours; });
        int &tried = tries[id];
        // Tags are never removed from known during growth, so an equal count means the same
        // neighbours and the same prediction. A place tried with one neighbour is skipped while it
        // still has one and tried again with two. A missing triedWith entry reads as 0, which also
        // refuses a place without known neighbours.
        if (tried >= MOST_TRIES || neighbours <= triedWith[id]) return;
        // Counted before the checks, so a failure at any step below uses up a try.
        ++tried;
        triedWith[id] = neighbours;
        const auto prediction = predictedByNeighbours(id, known, layout);
        if (!prediction) return;
        const std::array<Eigen::Vector2d, 4> &predicted = *prediction;
        for (std::size_t j = 0; j < 4; ++j) {
            // Checked before the edge search, which starts from these corners.
            if (!inside(predicted[j])) return;
        }
        for (std::size_t j = 0; j < 4; ++j) {
            if ((predicted[(j + 1) % 4] - predicted[j]).norm() < SHORTEST_SIDE) return;
        }
        const TagFace face = tagFace(family, family.codes[std::size_t(id)]);
        const TagEdgeRefinement edges = refineTagCornersOnEdges(gray, predicted, edgeSurroundings(id, layout), &face);
        for (std::size_t j = 0; j < 4; ++j) {
            // One corner without a refined position rejects the whole tag. The margin is tested
            // again because refinement may have moved a corner outwards.
            if (!edges.refined[j] || !inside(edges.corners[j])) return;
        }
        // The bits are compared with the code of this place only, so a different tag seen here is
        // not taken in under its own id. No reading counts as a rejection.
        const auto wrong = tagCodeDistance(gray, edges.corners, family, family.codes[std::size_t(id)]);
        if (!wrong || *wrong > GROWN_TAG_MAX_WRONG_BITS) return;
        GrownTag tag;
        tag.tag.id = id;
        // usable keeps its default of all true, so all four corners take part in predicting
        // further neighbours.
        tag.tag.corners = edges.corners;
        tag.predicted = predicted;
        grown.push_back(tag);
        known.emplace(id, tag.tag);
        queueNeighbours(id);
    }

    bool inside(const Eigen::Vector2d &p) const {
        return p.x() >= margin && p.y() >= margin && p.x() <= gray.cols - margin && p.y() <= gray.rows - margin;
    }

    const cv::Mat &gray;
    GridTags &known;
    const AprilGridLayout layout;
    const TagFamilyLayout &family;
    const double margin;
    std::unordered_map<int, int> tries, triedWith;
    std::deque<int> queue;
    std::vector<GrownTag> grown;
};

} // namespace

// Pools the usable corners of all known neighbours in one plane frame and fits a single
// homography. The fit needs four pairs, which one tag with four usable corners provides, or two
// tags with two each if their corners fix a homography.
std::optional<std::array<Eigen::Vector2d, 4>> predictedByNeighbours(int id, const GridTags &known,
                                                                    const AprilGridLayout &layout) {
    // The neighbour search divides by cols to get the row and column.
    if (layout.cols <= 0 || layout.rows <= 0) return std::nullopt;
    std::vector<Eigen::Vector2d> plane, image;
    forNeighbours(id, layout, known, [&](const GridTag &neighbour) {
        for (std::size_t j = 0; j < 4; ++j) {
            if (!neighbour.usable[j]) continue;
            plane.push_back(planeCorner(neighbour.id, j, layout));
            image.push_back(neighbour.corners[j]);
        }
    });
    const auto toImage = PlaneHomography::fit(plane, image);
    if (!toImage) return std::nullopt;
    std::array<Eigen::Vector2d, 4> predicted;
    for (std::size_t j = 0; j < 4; ++j) {
        const auto p = (*toImage)(planeCorner(id, j, layout));
        // One corner without an image drops the whole prediction, since the edge search needs all
        // four.
        if (!p) return std::nullopt;
        predicted[j] = *p;
    }
    return predicted;
}

TagEdgeSurroundings edgeSurroundings(int id, const AprilGridLayout &layout) {
    TagEdgeSurroundings around;
    if (!layout.known() || id < 0 || id >= layout.cols * layout.rows) return around;
    // The grid place across edge k (from corner k to corner k + 1).
    const int across[4][2] = {{0, -1}, {1, 0}, {0, 1}, {-1, 0}};
    const int r = id / layout.cols, c = id % layout.cols;
    // Edge 0 faces the row above, edge 1 the next column, edge 2 the row below and edge 3 the
    // previous column. Id 0 in a 6 x 6 grid therefore has edges 0 and 3 on the outline.
    for (std::size_t k = 0; k < 4; ++k) {
        const int nc = c + across[k][0], nr = r + across[k][1];
        const bool neighbour = nc >= 0 && nr >= 0 && nc < layout.cols && nr < layout.rows;
        around.gap[k] = neighbour ? layout.tagSpacing : std::min(layout.tagSpacing, LEAST_TAG_GAP);
        // Set only where the gap was cut to LEAST_TAG_GAP, to keep the full spacing as well; where
        // the spacing is no larger than that, the default stays.
        if (!neighbour && layout.tagSpacing > around.gap[k]) around.outline[k] = layout.tagSpacing;
    }
    return around;
}

std::vector<GrownTag> growGrid(const cv::Mat &gray, GridTags &known, const AprilGridLayout &layout,
                               const TagFamilyLayout &family, double margin) {
    // With an unknown layout the caller's map is left untouched.
    if (!layout.known()) return {};
    return GridGrowth(gray, known, layout, family, margin).grow();
}

} // namespace calibcore
