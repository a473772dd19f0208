/*
 * Lays out a checkerboard's corners in metres and finds them in images. Building the geometry
 * fills the owner's 3D corners and square centres; detection then refines the corners OpenCV finds
 * and numbers them. The id row * targetCols + column ties the parts together: it indexes
 * corners3d, cornerRows lists it, and OpenCV's row-by-row output follows it, so the loop order in
 * one place cannot change alone.
 */
#include "checkerboard.h"

#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace calibcore {

CheckerboardGeometry::CheckerboardGeometry(const nlohmann::json &definition, CalibrationPattern &owner)
    : targetCols(pattern_kinds::readInt(definition, "targetCols")),
      targetRows(pattern_kinds::readInt(definition, "targetRows")),
      rowSpacingMeters(pattern_kinds::readDouble(definition, "rowSpacingMeters")),
      colSpacingMeters(pattern_kinds::readDouble(definition, "colSpacingMeters")) {
    pattern_kinds::requirePositiveGrid(targetCols, targetRows, "Checkerboard");
    owner.corners3d.clear();
    for (int i = 0; i < targetRows; ++i) {
        for (int j = 0; j < targetCols; ++j) {
            owner.corners3d.emplace_back(j * colSpacingMeters, i * rowSpacingMeters, 0.0, 1.0);
        }
    }
    // Centres of the squares of one colour, the border squares included.
    owner.auxiliaryPoints3d.clear();
    // Square (i, j) lies between corner rows i and i + 1 and columns j and j + 1, so -1 gives the
    // border squares before the first corner. An odd negative sum has remainder -1, not 0, so the
    // test holds there too: (-1, -1) is skipped, (-1, 0) kept.
    for (int i = -1; i < targetRows; ++i) {
        for (int j = -1; j < targetCols; ++j) {
            if ((i + j) % 2 == 0) continue;
            owner.auxiliaryPoints3d.emplace_back((j + 0.5) * colSpacingMeters, (i + 0.5) * rowSpacingMeters, 0.0, 1.0);
        }
    }
}

std::vector<std::vector<int>> CheckerboardGeometry::cornerRows() const {
    std::vector<std::vector<int>> lines;
    for (int i = 0; i < targetRows; ++i) {
        std::vector<int> line;
        for (int j = 0; j < targetCols; ++j) line.push_back(i * targetCols + j);
        lines.push_back(line);
    }
    return lines;
}

int checkerboardRefinementWindow(const std::vector<cv::Point2f> &corners, int targetCols) {
    // Distances stay squared until the end: 225 is 15 px squared, and it stands where no pair is
    // closer.
    double closest = 225.0;
    for (std::size_t k = 0; k < corners.size(); ++k) {
        // A row's first corner follows the previous row's last one, which is no neighbour;
        // skipping it also keeps k - 1 from wrapping at k = 0. targetCols must not be 0.
        if (k % std::size_t(targetCols) == 0) continue;
        const cv::Point2f d = corners[k] - corners[k - 1];
        closest = std::min(closest, double(d.x) * d.x + double(d.y) * d.y);
    }
    // Neighbours 9 px apart give 4.5 + 0.5 = 5; the starting 15 px gives 8.
    return std::min(15, static_cast<int>(std::sqrt(closest) * 0.5 + 0.5));
}

namespace {

class Checkerboard : public AbstractCalibrationPattern {
public:
    Checkerboard(const nlohmann::json &definition, CalibrationPattern &owner) : geometry(definition, owner) {}

    void detectCorners(const std::shared_ptr<ManagedImage<std::uint16_t>> &image, DetectedCorners &accepted,
                       DetectedCorners &rejected, std::int64_t, int) override {
        accepted = DetectedCorners();
        rejected = DetectedCorners();
        const cv::Mat gray = pattern_kinds::highBytes(*image);
        std::vector<cv::Point2f> corners;
        const cv::Size size(geometry.targetCols, geometry.targetRows);
        // Unless the whole board is found, both lists stay empty.
        if (!cv::findChessboardCorners(gray, size, corners,
                                       cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE)) {
            return;
        }
        const int window = checkerboardRefinementWindow(corners, geometry.targetCols);
        // Corners less than 3 px apart give a window of 1 or 0 and stay as detected.
        if (window > 1) {
            cv::cornerSubPix(gray, corners, cv::Size(window, window), cv::Size(-1, -1),
                             cv::TermCriteria(cv::TermCriteria::MAX_ITER | cv::TermCriteria::EPS, 30, 0.1));
        }
        // Ids follow OpenCV's order as it stands. A board turned by half a turn
        // in the image fits the same grid, so OpenCV may number it from either
        // end (id k standing for corner N - 1 - k); nothing here picks one.
        for (std::size_t k = 0; k < corners.size(); ++k) {
            accepted.corners.emplace_back(corners[k].x, corners[k].y);
            accepted.corner_ids.push_back(int(k));
            accepted.radii.push_back(2.0);
        }
    }

    std::vector<std::vector<int>> collinearCornerIds() override { return geometry.cornerRows(); }

private:
    CheckerboardGeometry geometry;
};

} // namespace

namespace pattern_kinds {
std::unique_ptr<AbstractCalibrationPattern> makeCheckerboard(const nlohmann::json &definition,
                                                             CalibrationPattern &owner) {
    return std::make_unique<Checkerboard>(definition, owner);
}
} // namespace pattern_kinds
} // namespace calibcore
