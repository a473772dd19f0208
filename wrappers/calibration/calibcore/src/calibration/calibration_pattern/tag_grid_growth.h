#ifndef ORVANTA_CALIBCORE_CALIBRATION_TAG_GRID_GROWTH_H
#define ORVANTA_CALIBCORE_CALIBRATION_TAG_GRID_GROWTH_H

// The tags of a grid that the tag library missed, found from the tags it did
// find. On a printed grid the black squares at the gap crossings touch the
// tag corners, and the library's segmentation sees a tag and its squares as
// one region whose outline is not a tag's: whole rows of tags go missing.
// The grid's layout is known, so every missing tag next to a found one is
// predicted by the found tags around it, its edges are located from there,
// and it is kept when it shows the code of its place.

#include "apriltag_library.h"
#include "tag_corner_detector.h"
#include "tag_edge_refinement.h"

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <array>
#include <optional>
#include <unordered_map>
#include <vector>

namespace calibcore {

// A tag of the grid and its corners in the grid's order; only the usable
// corners place its neighbours.
struct GridTag {
    int id = 0;
    std::array<Eigen::Vector2d, 4> corners;
    std::array<bool, 4> usable{true, true, true, true};
};

struct GrownTag {
    GridTag tag; // corners on the tag's edges, all usable
    std::array<Eigen::Vector2d, 4> predicted;
};

// Known tags by id.
using GridTags = std::unordered_map<int, GridTag>;

// Where the known tags next to tag `id` (not the tag itself) put its
// corners: through the homography of their usable corners, the nearest
// guide under a lens's bend. None without such tags, or when they put a
// corner beyond the grid plane's horizon.
std::optional<std::array<Eigen::Vector2d, 4>> predictedByNeighbours(int id, const GridTags &known,
                                                                    const AprilGridLayout &layout);

// The gaps beyond tag id's edges (corners in the grid's order): the grid's
// spacing where a tag of the grid lies across the edge. Towards the grid's
// outline the gap is its outer margin, and what lies past that (the print's
// edge, a table) the grid does not say: there, and where the layout or the
// id is not known, the smallest plausible gap (the grid's spacing where that
// is less).
TagEdgeSurroundings edgeSurroundings(int id, const AprilGridLayout &layout);

// Most data bits a tag found by prediction may show wrong.
constexpr int GROWN_TAG_MAX_WRONG_BITS = 2;

// The tags of the grid (ids below cols x rows) missing from `known`, in the
// order they were found; each is added to `known`. Each is predicted from the tags next to it (those
// grown before it included), must lie at least `margin` pixels inside the
// image with all four corners found on its edges, and must show its own code
// to within GROWN_TAG_MAX_WRONG_BITS bits.
std::vector<GrownTag> growGrid(const cv::Mat &gray, GridTags &known, const AprilGridLayout &layout,
                               const TagFamilyLayout &family, double margin);

} // namespace calibcore

#endif
