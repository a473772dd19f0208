/*
 * Refines corner points to sub-pixel positions with OpenCV's cornerSubPix, writing straight into
 * the caller's list. That needs Feature::Point to be exactly two packed floats. The positions are
 * saved beforehand, so a point that ends up outside the image gets its old one back, and the list
 * keeps its length and order.
 */
#include "tracker/records/sub_pixel_adjuster.h"

#include "parameters/parameters.h"

#include <opencv2/imgproc.hpp>

namespace tracker {
namespace {

class SubPixelAdjusterImplementation : public SubPixelAdjuster {
public:
    explicit SubPixelAdjusterImplementation(const odometry::ParametersTracker &parameters) : parameters(parameters) {}

    void adjust(const cv::Mat &image, std::vector<Feature::Point> &points) override {
        if (points.empty()) return;
        before.assign(points.begin(), points.end());
        // OpenCV refines the list in place through this header.
        cv::Mat pointMatrix(static_cast<int>(points.size()), 1, CV_32FC2, points.data());
        // OpenCV takes half the side: a window of 5 searches 11 x 11 pixels. The size (-1, -1)
        // means no dead zone in the middle.
        int window = parameters.subPixelWindow;
        cv::cornerSubPix(image, pointMatrix, cv::Size(window, window), cv::Size(-1, -1),
                         cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS,
                                          parameters.subPixelIterations, parameters.subPixelEpsilon));
        const float columns = static_cast<float>(image.cols);
        const float rows = static_cast<float>(image.rows);
        for (std::size_t i = 0; i < points.size(); ++i) {
            const Feature::Point &p = points[i];
            // The negated test also catches NaN. In an image 640 wide, x = 640.2 is put back,
            // while 639.9 stays.
            if (!(p.x >= 0.0f && p.x < columns && p.y >= 0.0f && p.y < rows)) points[i] = before[i];
        }
    }

private:
    const odometry::ParametersTracker parameters;
    std::vector<Feature::Point> before;
};

} // namespace

SubPixelAdjuster::~SubPixelAdjuster() = default;

std::unique_ptr<SubPixelAdjuster> SubPixelAdjuster::build(const odometry::ParametersTracker &parameters) {
    return std::make_unique<SubPixelAdjusterImplementation>(parameters);
}

} // namespace tracker
