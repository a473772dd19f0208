/*
 * Chooses a corner detector by name and prepares the mask it searches. The Bitmap and CpuImage
 * overloads of detect end in the cv::Mat one, which rebuilds the working mask, blanks a square
 * around each existing point and calls the subclass's detectInMask. The subclass is expected to go
 * through startDetection or detectKeyPoints, which empty the output first. The working mask, key
 * points and minimum distance are members that calls overwrite, so one instance cannot run two
 * detections at once.
 */
#include "tracker/detect/masked_feature_detector.h"

#include "parameters/parameters.h"
#include "tracker/frame/image.h"
#include "tracker/records/frame_visualization.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"
#include "util/timing/time_statistics.h"

#include <algorithm>

namespace tracker {

FeatureDetector::~FeatureDetector() = default;

std::unique_ptr<FeatureDetector> FeatureDetector::build(int width, int height,
                                                        const odometry::ParametersTracker &parameters,
                                                        const cv::Mat *mask, std::size_t cameraIndex) {
    // The match is exact and case-sensitive, so "fast" ends in the error just as an unknown name
    // does.
    const std::string &name = parameters.featureDetector;
    if (name == "FAST") return buildFastFeatureDetector(width, height, parameters, mask, cameraIndex);
    if (name == "GFTT") return buildGfttFeatureDetector(width, height, parameters, mask, cameraIndex);
    util::throwError("invalid feature detector %s", name.c_str());
}

MaskedFeatureDetector::MaskedFeatureDetector(int width, int height, const odometry::ParametersTracker &parameters,
                                             const cv::Mat *mask, std::size_t cameraIndex,
                                             cv::Ptr<cv::Feature2D> detector)
    : parameters(parameters), detector(std::move(detector)), cameraIndex(cameraIndex) {
    // The mask is copied in full, so the caller may change or release its own afterwards. Without
    // one, every pixel starts open.
    if (mask)
        mask->copyTo(baseMask);
    else
        baseMask = cv::Mat::ones(height, width, CV_8UC1);
    baseMask.copyTo(workingMask);
}

void MaskedFeatureDetector::detect(const cv::Mat &image, std::vector<Feature::Point> &corners,
                                   const std::vector<Feature::Point> &existing, int minDistance,
                                   odometry::FrameVisualization *visualization) {
    // Checked before any member changes, so a rejected image leaves the state of the last call
    // intact.
    if (image.size() != baseMask.size() || image.type() != CV_8UC1)
        util::throwError("Feature detector for %d x %d grey images got a %d x %d image of type %d.", baseMask.cols,
                         baseMask.rows, image.cols, image.rows, image.type());
    util::ScopedTiming timing(util::TimingSlot::VIO_FUNCTIONS, "detection");
    // Kept as a member because detectInMask has no parameter for it.
    this->minDistance = minDistance;
    // Undoes the squares blanked by the previous call; without this they would pile up from frame
    // to frame.
    baseMask.copyTo(workingMask);
    if (minDistance > 0) {
        const int rows = workingMask.rows;
        const int columns = workingMask.cols;
        for (const Feature::Point &point : existing) {
            // Points on the first row or column, or off the image, blank nothing.
            if (!(point.x > 0.0f && point.x < float(columns) && point.y > 0.0f && point.y < float(rows))) continue;
            // The casts are well defined because the test above, written in negated form, also
            // drops NaN coordinates.
            int x = static_cast<int>(point.x);
            int y = static_cast<int>(point.y);
            // cv::Range excludes its end. With minDistance 10 in a 640 x 480 image, the point
            // (50.7, 5.2) truncates to (50, 5) and blanks rows 0 to 14 and columns 40 to 59.
            int top = std::max(0, y - minDistance), bottom = std::min(y + minDistance, rows - 1);
            int left = std::max(0, x - minDistance), right = std::min(x + minDistance, columns - 1);
            if (bottom > top && right > left) workingMask(cv::Range(top, bottom), cv::Range(left, right)).setTo(0);
        }
    }
    // The corner list still holds whatever the caller passed; emptying it is left to the subclass,
    // through startDetection.
    detectInMask(image, corners, visualization);
}

void MaskedFeatureDetector::detect(util::Bitmap &bitmap, std::vector<Feature::Point> &corners,
                                   const std::vector<Feature::Point> &existing, int minDistance,
                                   odometry::FrameVisualization *visualization) {
    detect(bitmap.getMat(), corners, existing, minDistance, visualization);
}

void MaskedFeatureDetector::detect(CpuImage &image, std::vector<Feature::Point> &corners,
                                   const std::vector<Feature::Point> &existing, int minDistance,
                                   odometry::FrameVisualization *visualization) {
    detect(image.getMat(), corners, existing, minDistance, visualization);
}

// Nothing is computed ahead, since detect works from the image it is given.
void MaskedFeatureDetector::prepare(const cv::Mat &) {}

void MaskedFeatureDetector::setVisualizeDetectionMask(bool visualize) { visualizeDetectionMask = visualize; }

void MaskedFeatureDetector::startDetection(std::vector<Feature::Point> &corners,
                                           odometry::FrameVisualization *visualization) {
    keyPoints.clear();
    corners.clear();
    // A deep copy, so the picture keeps this call's mask when the next detect rewrites
    // workingMask.
    if (visualization && visualizeDetectionMask)
        workingMask.copyTo(util::at(visualization->detectionMasks, cameraIndex));
}

void MaskedFeatureDetector::detectKeyPoints(const cv::Mat &image, std::vector<Feature::Point> &corners,
                                            odometry::FrameVisualization *visualization) {
    startDetection(corners, visualization);
    // The result stays in keyPoints and corners remains empty until the subclass converts it.
    detector->detect(image, keyPoints, workingMask);
}

} // namespace tracker
