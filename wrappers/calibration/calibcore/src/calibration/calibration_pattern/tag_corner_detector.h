#ifndef ORVANTA_CALIBCORE_CALIBRATION_TAG_CORNER_DETECTOR_H
#define ORVANTA_CALIBCORE_CALIBRATION_TAG_CORNER_DETECTOR_H

// Corners of the AprilGrid's tags in one image: tag detection, then the
// filters (border, validity, id, repeated ids), sub-pixel refinement, the
// tags the library missed found from their neighbours where the grid's
// layout is known, the count of tags, and acceptance by how far the
// refinement moved each corner.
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

// The grid's layout where it is known: with it the tags the library misses
// are found from their neighbours.
struct AprilGridLayout {
    int cols = 0, rows = 0;
    double tagSpacing = 0.0; // gap between tags as a fraction of a tag's edge

    bool known() const { return cols > 0 && rows > 0 && tagSpacing > 0.0; }
};

class TagCornerDetector {
public:
    struct Data {
        bool refineCorners = true;
        // pixels; 0 = no cap beyond the search radius (for the tags the
        // library found; those placed by their neighbours keep the corners
        // found on their edges)
        double maxRefineShift = 0.0;
        unsigned minTags = 4;
        double borderMargin = 4.0; // pixels
        unsigned blackBorderBits = 2;
        int tagCount = 0;
        AprilGridLayout grid;
        // The library finds the tags' outlines on the image shrunk by this
        // factor, at about a third of the cost. The corners come from the
        // tags' edges at full size all the same, and the tags it misses from
        // their neighbours: grids of tags down to about 12 px across give
        // their corners as with the outlines found at full size; an image
        // that gives no grid this way is searched again at full size.
        float quadDecimate = 2.0f;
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
