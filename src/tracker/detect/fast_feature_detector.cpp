#include "parameters/parameters.h"
#include "tracker/detect/dynamic_threshold.h"
#include "tracker/detect/masked_fast.h"
#include "tracker/detect/masked_feature_detector.h"

#include <algorithm>
#include <cmath>

namespace tracker {
namespace {

// FAST corners (9 of 16, non-maximum suppression), strongest first, greedily
// spaced: a corner closer than the minimum distance to a stronger kept corner
// is dropped.
class CustomFastFeatureDetector : public MaskedFeatureDetector {
public:
    CustomFastFeatureDetector(int width, int height, const odometry::ParametersTracker &parameters, const cv::Mat *mask,
                              std::size_t cameraIndex)
        : MaskedFeatureDetector(width, height, parameters, mask, cameraIndex, nullptr),
          threshold(parameters.fastThreshold) {
        if (parameters.fastAdaptiveThreshold) adaptiveThreshold = DynamicThreshold::buildForFastDetector(parameters);
    }

protected:
    void detectInMask(const cv::Mat &image, std::vector<Feature::Point> &corners,
                      odometry::FrameVisualization *visualization) override {
        startDetection(corners, visualization);
        // Only around the open part of the mask, which the existing features
        // mostly cover.
        maskedFast.detect(image, workingMask, threshold, keyPoints);
        // Strongest first; the search gives equal responses in row order,
        // which the tie-break keeps without the buffer of a stable sort.
        std::sort(keyPoints.begin(), keyPoints.end(), [](const cv::KeyPoint &a, const cv::KeyPoint &b) {
            if (a.response != b.response) return a.response > b.response;
            return a.pt.y < b.pt.y || (a.pt.y == b.pt.y && a.pt.x < b.pt.x);
        });
        corners.reserve(keyPoints.size());
        for (const cv::KeyPoint &keyPoint : keyPoints) corners.push_back({keyPoint.pt.x, keyPoint.pt.y});
        keepSpaced(corners);
        if (adaptiveThreshold)
            threshold = static_cast<int>(std::lround(adaptiveThreshold->update(float(keyPoints.size()))));
    }

private:
    // Keeps, in order, the corners no closer than the minimum distance to an
    // already kept one, at most the wanted feature count. Kept corners are
    // binned in cells of the minimum distance, so only the 3 x 3 cells around
    // a candidate can hold a corner that is too close.
    void keepSpaced(std::vector<Feature::Point> &corners) {
        const std::size_t limit = static_cast<std::size_t>(std::max(0, parameters.maxFeatures));
        if (minDistance <= 0) {
            if (corners.size() > limit) corners.resize(limit);
            return;
        }
        const float minDistanceSquared = float(minDistance) * float(minDistance);
        const int cellSize = minDistance;
        const int columns = workingMask.cols / cellSize + 1;
        const int rows = workingMask.rows / cellSize + 1;
        cellHeads.assign(std::size_t(columns) * rows, -1);
        nextInCell.clear();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < corners.size() && kept < limit; ++i) {
            const Feature::Point candidate = corners[i];
            const int column = std::min(std::max(int(candidate.x) / cellSize, 0), columns - 1);
            const int row = std::min(std::max(int(candidate.y) / cellSize, 0), rows - 1);
            bool tooClose = false;
            for (int r = std::max(row - 1, 0); r <= std::min(row + 1, rows - 1) && !tooClose; ++r) {
                for (int c = std::max(column - 1, 0); c <= std::min(column + 1, columns - 1) && !tooClose; ++c) {
                    for (int k = cellHeads[std::size_t(r) * columns + c]; k >= 0; k = nextInCell[k]) {
                        float dx = corners[k].x - candidate.x;
                        float dy = corners[k].y - candidate.y;
                        if (dx * dx + dy * dy < minDistanceSquared) {
                            tooClose = true;
                            break;
                        }
                    }
                }
            }
            if (tooClose) continue;
            corners[kept] = candidate;
            int &head = cellHeads[std::size_t(row) * columns + column];
            nextInCell.push_back(head);
            head = static_cast<int>(kept);
            ++kept;
        }
        corners.resize(kept);
    }

    int threshold;
    MaskedFast maskedFast;
    std::unique_ptr<DynamicThreshold> adaptiveThreshold;
    std::vector<int> cellHeads;
    std::vector<int> nextInCell;
};

} // namespace

std::unique_ptr<FeatureDetector> buildFastFeatureDetector(int width, int height,
                                                          const odometry::ParametersTracker &parameters,
                                                          const cv::Mat *mask, std::size_t cameraIndex) {
    return std::make_unique<CustomFastFeatureDetector>(width, height, parameters, mask, cameraIndex);
}

} // namespace tracker
