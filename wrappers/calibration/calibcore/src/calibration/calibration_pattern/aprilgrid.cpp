/*
 * Describes a planar grid of square tags: its 3D corner points, the points in the gaps between
 * tags, and which corners share a line. The constructor reads the JSON definition and writes the
 * geometry straight into the owning CalibrationPattern, keeping no reference to it. Corner ids are
 * 4 · tag + k with tags numbered row by row, and the geometry and the collinear lines both rely on
 * that numbering.
 */
#include "pattern_kinds.h"
#include "tag_corner_detector.h"

#include <nlohmann/json.hpp>

namespace calibcore {
namespace {

class AprilGrid : public AbstractCalibrationPattern {
public:
    AprilGrid(const nlohmann::json &definition, CalibrationPattern &owner)
        : tagCols(pattern_kinds::readInt(definition, "tagCols")),
          tagRows(pattern_kinds::readInt(definition, "tagRows")),
          tagSize(pattern_kinds::readDouble(definition, "tagSize")),
          tagSpacing(pattern_kinds::readDouble(definition, "tagSpacing")) {
        // Has to come before the sizes below: a negative tag count would turn into a huge
        // std::size_t.
        pattern_kinds::requirePositiveGrid(tagCols, tagRows, "AprilGrid");
        const int tags = tagCols * tagRows;
        // tagSpacing is a fraction of the tag size, not a length: size 0.1 and spacing 0.2 put
        // tags 0.12 apart, leaving a gap of 0.02.
        const double s = tagSize, step = tagSize * (1.0 + tagSpacing);
        owner.corners3d.assign(std::size_t(4 * tags), Eigen::Vector4d::Zero());
        auto corner = [&](int tag, int k) -> Eigen::Vector4d { return owner.corners3d[std::size_t(4 * tag + k)]; };
        for (int r = 0; r < tagRows; ++r) {
            for (int c = 0; c < tagCols; ++c) {
                const int t = r * tagCols + c;
                const double x0 = c * step, y0 = r * step;
                owner.corners3d[std::size_t(4 * t + 0)] = Eigen::Vector4d(x0, y0, 0, 1);
                owner.corners3d[std::size_t(4 * t + 1)] = Eigen::Vector4d(x0 + s, y0, 0, 1);
                owner.corners3d[std::size_t(4 * t + 2)] = Eigen::Vector4d(x0 + s, y0 + s, 0, 1);
                owner.corners3d[std::size_t(4 * t + 3)] = Eigen::Vector4d(x0, y0 + s, 0, 1);
            }
        }
        // Points in the gaps between the tags, along their edges.
        const std::size_t rc = std::size_t(tags);
        // Five points for each tag's +x and +y side, then five for each column's and each row's
        // outer side at the origin end. A 6 × 6 grid has (72 + 12) · 5 = 420: 360, then 30, then
        // 30.
        owner.auxiliaryPoints3d.assign((2 * rc + std::size_t(tagCols + tagRows)) * 5, Eigen::Vector4d::Zero());
        // Half the gap, so a point moved out from an edge by h lies midway between two tags.
        const double h = s * tagSpacing / 2.0;
        auto between = [](const Eigen::Vector4d &a, const Eigen::Vector4d &b, double f) -> Eigen::Vector4d {
            return a + f * (b - a);
        };
        for (int m = 1; m <= 5; ++m) {
            // Sixths of the edge, from 1/6 to 5/6, keep the points off the tag corners.
            const double f = m / 6.0;
            const std::size_t block = std::size_t(m - 1) * 2 * rc;
            for (int t = 0; t < tags; ++t) {
                owner.auxiliaryPoints3d[block + 2 * std::size_t(t)] =
                    between(corner(t, 1), corner(t, 2), f) + Eigen::Vector4d(h, 0, 0, 0);
                owner.auxiliaryPoints3d[block + 2 * std::size_t(t) + 1] =
                    between(corner(t, 2), corner(t, 3), f) + Eigen::Vector4d(0, h, 0, 0);
            }
            // The first row has no neighbour on its −y side, so its outer points are added here;
            // the first column's −x side follows below.
            for (int c = 0; c < tagCols; ++c) {
                owner.auxiliaryPoints3d[10 * rc + std::size_t((m - 1) * tagCols + c)] =
                    between(corner(c, 0), corner(c, 1), f) - Eigen::Vector4d(0, h, 0, 0);
            }
            for (int r = 0; r < tagRows; ++r) {
                owner.auxiliaryPoints3d[10 * rc + 5 * std::size_t(tagCols) + std::size_t((m - 1) * tagRows + r)] =
                    between(corner(r * tagCols, 0), corner(r * tagCols, 3), f) - Eigen::Vector4d(h, 0, 0, 0);
            }
        }
    }

    void detectCorners(const std::shared_ptr<ManagedImage<std::uint16_t>> &image, DetectedCorners &accepted,
                       DetectedCorners &rejected, std::int64_t, int) override {
        TagCornerDetector::create(tagCols * tagRows, {tagCols, tagRows, tagSpacing})->detect(image, accepted, rejected);
    }

    // Gives two lines for each tag row, one through corners 0 and 1 and one through corners 2 and
    // 3; columns are not listed. With two columns the first row yields 0, 1, 4, 5 and later 2, 3,
    // 6, 7. Ids on the second kind of line do not run in order of x.
    std::vector<std::vector<int>> collinearCornerIds() override {
        std::vector<std::vector<int>> lines;
        for (int edge = 0; edge < 2; ++edge) {
            for (int r = 0; r < tagRows; ++r) {
                std::vector<int> line;
                for (int c = 0; c < tagCols; ++c) {
                    const int t = r * tagCols + c;
                    line.push_back(4 * t + 2 * edge);
                    line.push_back(4 * t + 2 * edge + 1);
                }
                lines.push_back(line);
            }
        }
        return lines;
    }

private:
    int tagCols, tagRows;
    double tagSize, tagSpacing;
};

} // namespace

namespace pattern_kinds {
std::unique_ptr<AbstractCalibrationPattern> makeAprilGrid(const nlohmann::json &definition, CalibrationPattern &owner) {
    return std::make_unique<AprilGrid>(definition, owner);
}
} // namespace pattern_kinds
} // namespace calibcore
