#ifndef ORVANTA_CALIBCORE_CALIBRATION_TAG_CORNER_DETECTOR_H
#define ORVANTA_CALIBCORE_CALIBRATION_TAG_CORNER_DETECTOR_H

// Corners of the AprilGrid's tags in one image: tag detection, then the
// filters (border, validity, id, count, repeated ids), then sub-pixel
// refinement and acceptance by how far the refinement moved each corner.
// Corner id = 4 x tag id + corner index (0 at the tag origin, then +x, the
// far corner, +y).

#include "calibcore/calibration/corner_records.h"
#include "calibcore/io/dataset_io.h"

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <array>
#include <memory>
#include <vector>

namespace calibcore {

// One tag as the tag library reports it.
struct TagDetection {
    bool valid = true;
    int id = 0;
    std::array<Eigen::Vector2f, 4> corners; // pixels, in the grid's corner order
    float perimeter = 0.0f; // pixels
};

// The grid's layout where it is known: with it the crossing squares of a
// printed grid can be masked for the tag library.
struct AprilGridLayout {
    int cols = 0, rows = 0;
    double tagSpacing = 0.0; // gap between tags as a fraction of a tag's edge
};

class TagCornerDetector {
public:
    struct Data {
        bool refineCorners = true;
        double maxRefineShift = 0.0; // pixels; 0 = no cap beyond the search radius
        unsigned minTags = 4;
        double borderMargin = 4.0; // pixels
        unsigned blackBorderBits = 2;
        int tagCount = 0;
        AprilGridLayout grid;
    };

    static std::unique_ptr<TagCornerDetector> create(int tagCount, const AprilGridLayout &grid = {});
    virtual ~TagCornerDetector() = default;

    virtual void detect(const std::shared_ptr<ManagedImage<std::uint16_t>> &image, DetectedCorners &accepted,
                        DetectedCorners &rejected) = 0;

    // The steps after the tag library on given detections (gray: the 8-bit
    // image the refinement runs on).
    virtual void cornersFromTags(const cv::Mat &gray, std::vector<TagDetection> detections, DetectedCorners &accepted,
                                 DetectedCorners &rejected) const = 0;

    virtual const Data &settings() const = 0;
};

// Search radius of a tag's corners: 7.5 % of its mean side, less one pixel,
// at least 2 pixels.
double tagSearchRadius(float perimeter);

// Whether a refinement that moved a corner by sqrt(shiftSquared) pixels keeps
// it: within the search radius, or within maxRefineShift when that is
// positive and smaller.
bool refinedCornerAccepted(double shiftSquared, double radius, double maxRefineShift);

} // namespace calibcore

#endif
