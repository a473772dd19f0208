/*
 * Keeps one 8-bit image per level and refills them by shrinking each level from the previous one.
 * Callers need compute() before the levels hold image data, and at least one level must be
 * configured, since compute() and composite() use level 0.
 */
#include "tracker/descriptors/orb_image_pyramid.h"

#include "parameters/parameters.h"
#include "util/base/checked_access.h"

#include <opencv2/imgproc.hpp>

#include <vector>

namespace slam {
namespace {

class ImagePyramidImpl : public ImagePyramid {
public:
    ImagePyramidImpl(int width, int height, const odometry::ParametersSlam &parameters) {
        double scale = 1.0;
        for (unsigned i = 0; i < parameters.orbLevels; ++i) {
            // Sizes are rounded from the full size, so rounding errors do not build up: 640x480
            // with factor 1.2 gives 533x400, then 444x333.
            levels.emplace_back(int(height * scale + 0.5), int(width * scale + 0.5), CV_8UC1);
            scale /= double(parameters.orbScaleFactor);
        }
    }

    void compute(const cv::Mat &image) override {
        // The image should have the size given at construction, as the smaller levels keep theirs.
        image.copyTo(util::at(levels, 0));
        for (std::size_t i = 1; i < levels.size(); ++i)
            cv::resize(levels[i - 1], levels[i], levels[i].size(), 0, 0, cv::INTER_LINEAR);
    }

    std::size_t size() const override { return levels.size(); }
    cv::Mat &level(std::size_t i) override { return util::at(levels, i); }

    cv::Mat composite() const override {
        cv::Mat result = util::at(levels, 0).clone();
        // Pasting from large to small keeps every level visible, and the clone leaves level 0
        // itself unchanged.
        for (std::size_t i = 1; i < levels.size(); ++i)
            levels[i].copyTo(result(cv::Rect(0, 0, levels[i].cols, levels[i].rows)));
        return result;
    }

private:
    std::vector<cv::Mat> levels;
};

} // namespace

ImagePyramid::~ImagePyramid() = default;

std::unique_ptr<ImagePyramid> ImagePyramid::build(int width, int height, const odometry::ParametersSlam &parameters) {
    return std::make_unique<ImagePyramidImpl>(width, height, parameters);
}

} // namespace slam
