/*
 * Lays out a grid of circles whose odd rows are shifted by half a spacing, and finds their centres
 * in images. OpenCV's finder returns the centres row by row; they are put in the target's row
 * order before they get ids, because id r * width + c must match the position in corners3d. The
 * collinear lists are built from the same numbering.
 */
#include "circle_grid.h"

#include "pattern_kinds.h"

#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>

namespace calibcore {

std::vector<cv::Point2f> orderCircleGridRows(const std::vector<cv::Point2f> &centres, int width, int height) {
    const cv::Point2f p0 = centres[0];
    const cv::Point2f pa = centres[std::size_t(width - 1)];
    const cv::Point2f pb = centres[std::size_t(width * (height - 1))];
    // Cross product of the directions along the first row and down the first column; its sign
    // tells the grid's handedness. With p0 (0, 0), pa (30, 0) and pb (0, 40) it is 1200 and the
    // order stands; with pb (0, -40) it is -1200 and the rows are reversed. A single row or column
    // gives 0 and is left alone.
    const double product = double(pa.x - p0.x) * (pb.y - p0.y) - double(pa.y - p0.y) * (pb.x - p0.x);
    if (product >= 0.0) return centres;
    std::vector<cv::Point2f> reversed(centres.size());
    for (std::size_t i = 0; i < centres.size(); ++i) {
        const int row = int(i) / width, column = int(i) % width;
        // For width 4 and height 11, place 5 (row 1, column 1) takes centre 1 + 9 * 4 = 37.
        reversed[i] = centres[std::size_t(column + (height - 1 - row) * width)];
    }
    return reversed;
}

namespace {

class CircleGrid : public AbstractCalibrationPattern {
public:
    CircleGrid(const nlohmann::json &definition, CalibrationPattern &owner)
        : pointDistanceMeters(pattern_kinds::readDouble(definition, "pointDistanceMeters")),
          size(pattern_kinds::readInt(definition, "rows"), pattern_kinds::readInt(definition, "cols")) {
        // The width is the `rows` key and the height the `cols` key, so a run of consecutive ids
        // holds `rows` circles.
        pattern_kinds::requirePositiveGrid(size.width, size.height, "Circle grid");
        cv::SimpleBlobDetector::Params params;
        params.thresholdStep = 5;
        params.minArea = 10;
        params.minConvexity = 0.9f;
        params.maxConvexity = 1.0f;
        blobDetector = cv::SimpleBlobDetector::create(params);
        const double d = pointDistanceMeters;
        owner.corners3d.clear();
        for (int r = 0; r < size.height; ++r) {
            for (int c = 0; c < size.width; ++c) {
                // With d = 0.04, r = 1 and c = 2 this gives x = 0.02 and y = 0.08 + 0.02 = 0.10.
                owner.corners3d.emplace_back(r * d / 2.0, c * d + (r % 2 == 1 ? d / 2.0 : 0.0), 0.0, 1.0);
            }
        }
        owner.auxiliaryPoints3d.clear();
    }

    void detectCorners(const std::shared_ptr<ManagedImage<std::uint16_t>> &image, DetectedCorners &accepted,
                       DetectedCorners &rejected, std::int64_t, int) override {
        accepted = DetectedCorners();
        rejected = DetectedCorners();
        const cv::Mat gray = pattern_kinds::highBytes(*image);
        std::vector<cv::Point2f> centres;
        if (!cv::findCirclesGrid(gray, size, centres, cv::CALIB_CB_ASYMMETRIC_GRID, blobDetector, finderParameters)) {
            return;
        }
        centres = orderCircleGridRows(centres, size.width, size.height);
        for (std::size_t k = 0; k < centres.size(); ++k) {
            accepted.corners.emplace_back(centres[k].x, centres[k].y);
            accepted.corner_ids.push_back(int(k));
            accepted.radii.push_back(2.0);
        }
    }

    std::vector<std::vector<int>> collinearCornerIds() override {
        std::vector<std::vector<int>> lines;
        for (int c = 0; c < size.width; ++c) {
            std::vector<int> line;
            // Steps of two rows pass over the shifted ones, which lie off this line. For width 4,
            // height 11 and c = 1 the ids are 1, 9, 17 and so on to 41.
            for (int k = 0; k < (size.height + 1) / 2; ++k) line.push_back(c + 2 * size.width * k);
            lines.push_back(line);
        }
        return lines;
    }

private:
    double pointDistanceMeters;
    cv::Size size;
    cv::Ptr<cv::SimpleBlobDetector> blobDetector;
    cv::CirclesGridFinderParameters finderParameters;
};

} // namespace

namespace pattern_kinds {
std::unique_ptr<AbstractCalibrationPattern> makeCircleGrid(const nlohmann::json &definition,
                                                           CalibrationPattern &owner) {
    return std::make_unique<CircleGrid>(definition, owner);
}
} // namespace pattern_kinds
} // namespace calibcore
