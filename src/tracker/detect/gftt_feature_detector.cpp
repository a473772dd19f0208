/*
 * Finds corners with OpenCV's GFTT detector inside the mask that the base class prepares. The base
 * class's detect blanks the squares around existing points, then calls detectInMask here, which
 * runs the detector and converts its key points to plain coordinates. All tuning is set once, at
 * construction, from the parameters and the image size.
 */
#include "parameters/parameters.h"
#include "tracker/detect/masked_feature_detector.h"

#include <algorithm>

namespace tracker {
namespace {

// OpenCV's good features to track; its minimum distance is given per 720
// pixels of the shorter image side.
class GFTTFeatureDetector : public MaskedFeatureDetector {
public:
    GFTTFeatureDetector(int width, int height, const odometry::ParametersTracker &parameters, const cv::Mat *mask,
                        std::size_t cameraIndex)
        : GFTTFeatureDetector(width, height, parameters, mask, cameraIndex,
                              cv::GFTTDetector::create(1000, 0.01, 1, 3, false, 0.04)) {}

protected:
    void detectInMask(const cv::Mat &image, std::vector<Feature::Point> &corners,
                      odometry::FrameVisualization *visualization) override {
        detectKeyPoints(image, corners, visualization);
        corners.reserve(keyPoints.size());
        // detectKeyPoints has emptied the list, so corners holds this call's points alone, in the
        // detector's order.
        for (const cv::KeyPoint &keyPoint : keyPoints) corners.push_back({keyPoint.pt.x, keyPoint.pt.y});
    }

private:
    GFTTFeatureDetector(int width, int height, const odometry::ParametersTracker &parameters, const cv::Mat *mask,
                        std::size_t cameraIndex, cv::Ptr<cv::GFTTDetector> gftt)
        : MaskedFeatureDetector(width, height, parameters, mask, cameraIndex, gftt) {
        // These setters replace every value given to create. They still reach the detector the
        // base class holds, because cv::Ptr shares one object.
        gftt->setMaxFeatures(parameters.maxFeatures);
        gftt->setQualityLevel(parameters.gfttQualityLevel);
        // A 640 x 480 image with gfttMinDistance 12 gives 480 / 720 * 12 = 8 pixels.
        gftt->setMinDistance(double(std::min(width, height)) / 720.0 * parameters.gfttMinDistance);
        gftt->setBlockSize(parameters.gfttBlockSize);
        // Corners are ranked by the smaller eigenvalue of the gradient matrix instead of the
        // Harris response.
        gftt->setHarrisDetector(false);
        gftt->setK(parameters.gfttK);
    }
};

} // namespace

std::unique_ptr<FeatureDetector> buildGfttFeatureDetector(int width, int height,
                                                          const odometry::ParametersTracker &parameters,
                                                          const cv::Mat *mask, std::size_t cameraIndex) {
    return std::make_unique<GFTTFeatureDetector>(width, height, parameters, mask, cameraIndex);
}

} // namespace tracker
