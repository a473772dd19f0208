#include "tag_corner_detector.h"

#include "apriltag_library.h"
#include "pattern_kinds.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace calibcore {
namespace {

class TagCornerDetectorImpl : public TagCornerDetector {
public:
    explicit TagCornerDetectorImpl(int tagCount) { data.tagCount = tagCount; }

    void detect(const std::shared_ptr<ManagedImage<std::uint16_t>> &image, DetectedCorners &accepted,
                DetectedCorners &rejected) override {
        accepted = DetectedCorners();
        rejected = DetectedCorners();
        const cv::Mat gray = pattern_kinds::highBytes(*image);
        cornersFromTags(gray, AprilTagLibrary::forThisThread(data.blackBorderBits).detect(gray), accepted, rejected);
    }

    void cornersFromTags(const cv::Mat &gray, std::vector<TagDetection> detections, DetectedCorners &accepted,
                         DetectedCorners &rejected) const override {
        accepted = DetectedCorners();
        rejected = DetectedCorners();
        const double margin = data.borderMargin;
        auto unusable = [&](const TagDetection &tag) {
            for (const Eigen::Vector2f &corner : tag.corners) {
                const double x = corner.x(), y = corner.y();
                if (x < margin || x > gray.cols - margin || y < margin || y > gray.rows - margin) return true;
            }
            return !tag.valid || tag.id >= data.tagCount;
        };
        detections.erase(std::remove_if(detections.begin(), detections.end(), unusable), detections.end());
        if (detections.size() < data.minTags) return;
        std::stable_sort(detections.begin(), detections.end(),
                         [](const TagDetection &a, const TagDetection &b) { return a.id < b.id; });
        for (std::size_t i = 1; i < detections.size(); ++i) {
            if (detections[i].id == detections[i - 1].id) {
                // The same id twice means a stray tag in view: no corner can be trusted.
                std::fprintf(stderr, "Wild Apriltag detected. Hide them!\n");
                return;
            }
        }
        for (const TagDetection &tag : detections) {
            const double radius = tagSearchRadius(tag.perimeter);
            std::vector<cv::Point2f> unrefined, refined;
            for (const Eigen::Vector2f &corner : tag.corners) unrefined.emplace_back(corner.x(), corner.y());
            refined = unrefined;
            if (data.refineCorners) {
                const int window = static_cast<int>(std::ceil(radius + 1.0));
                cv::cornerSubPix(gray, refined, cv::Size(window, window), cv::Size(-1, -1),
                                 cv::TermCriteria(cv::TermCriteria::MAX_ITER | cv::TermCriteria::EPS, 100, 0.01));
            }
            for (int j = 0; j < 4; ++j) {
                const double dx = double(refined[j].x) - double(unrefined[j].x);
                const double dy = double(refined[j].y) - double(unrefined[j].y);
                DetectedCorners &target =
                    refinedCornerAccepted(dx * dx + dy * dy, radius, data.maxRefineShift) ? accepted : rejected;
                target.corners.emplace_back(refined[j].x, refined[j].y);
                target.corner_ids.push_back(4 * tag.id + j);
                target.radii.push_back(radius);
            }
        }
    }

    const Data &settings() const override { return data; }

private:
    Data data;
};

} // namespace

double tagSearchRadius(float perimeter) { return std::max(2.0, 0.075 * double(perimeter) / 4.0 - 1.0); }

bool refinedCornerAccepted(double shiftSquared, double radius, double maxRefineShift) {
    const double limit = maxRefineShift > 0.0 && maxRefineShift < radius ? maxRefineShift : radius;
    return shiftSquared <= limit * limit;
}

std::unique_ptr<TagCornerDetector> TagCornerDetector::create(int tagCount) {
    return std::make_unique<TagCornerDetectorImpl>(tagCount);
}

} // namespace calibcore
