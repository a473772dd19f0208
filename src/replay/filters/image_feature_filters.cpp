/*
 * Works on the pixels of samples that already carry images: one stage matches image intensities,
 * the other computes ORB features. Intensity matching turns the images gray in place, so the frame
 * entry's colour format is changed with them, and in temporal mode the last image is kept as the
 * reference for the next. The ORB stage leaves the sample's images alone, detects on its own gray
 * copy and replaces the ORB features of each frame entry. Images must be attached further
 * upstream, since samples without them pass through untouched.
 */
#include "replay/filters/image_feature_filters.h"

#include "parameters/parameters.h"
#include "tracker/descriptors/descriptors.h"
#include "tracker/descriptors/key_points_with_descriptors.h"
#include "tracker/frame/duplicate_image.h"
#include "util/base/checked_access.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>

namespace odometry {
namespace {

constexpr std::int32_t GRAY = static_cast<std::int32_t>(orvanta::ColorFormat::GRAY);

// The image the sample holds for `camera`; a camera without an entry is the
// standard out-of-range error. Null when the entry holds no pixels (a video
// that ended early, or a missing bitmap).
util::Bitmap *imageOf(InputSample &sample, int camera) {
    const std::shared_ptr<util::Bitmap> &image = util::at(*sample.images, camera);
    if (!image || image->isEmpty()) return nullptr;
    return image.get();
}

void makeGray(cv::Mat &image) {
    // Gray 8-bit images are left as they are; others need three or four channels in BGR order, as
    // cvtColor() expects.
    if (image.type() != CV_8UC1) cv::cvtColor(image, image, cv::COLOR_BGR2GRAY);
}

class FilterMatchIntensities : public InputFilter {
public:
    FilterMatchIntensities(std::shared_ptr<InputFilter> upstream, IntensityMatching mode, double weight)
        : upstream(std::move(upstream)), mode(mode), weight(weight) {}

    bool next(InputSample &sample) override {
        if (!upstream->next(sample)) return false;
        if (!sample.frames || !sample.images) return true;
        if (mode == IntensityMatching::TEMPORAL) {
            matchTemporal(sample);
        } else {
            matchStereo(sample);
        }
        return true;
    }
    void rewind() override {}

private:
    void matchTemporal(InputSample &sample) {
        util::Bitmap *image = imageOf(sample, 0);
        // An image without pixels leaves the reference alone, so the next one is matched to the
        // last image that had any.
        if (!image) return;
        cv::Mat &pixels = image->getMat();
        makeGray(pixels);
        // The first image becomes its own reference. clone() matters: plain assignment would share
        // the pixels with the sample's bitmap.
        if (reference.empty()) reference = pixels.clone();
        tracker::matchImageIntensities(reference, pixels, weight);
        setGray(sample, 0);
        // Taken after the match call, so the chain goes from each image to the next, not back to
        // the first.
        pixels.copyTo(reference);
    }

    void matchStereo(InputSample &sample) {
        // Samples with one image or three pass unchanged, without being turned gray.
        if (sample.images->size() != 2) return;
        util::Bitmap *first = imageOf(sample, 0);
        util::Bitmap *second = imageOf(sample, 1);
        if (!first || !second) return;
        makeGray(first->getMat());
        makeGray(second->getMat());
        // The weight given to the constructor is used in temporal mode only.
        tracker::matchImageIntensities(first->getMat(), second->getMat(), 1.0);
        setGray(sample, 0);
        setGray(sample, 1);
    }

    static void setGray(InputSample &sample, std::size_t camera) {
        if (camera < sample.frames->size()) (*sample.frames)[camera].colorFormat = GRAY;
    }

    std::shared_ptr<InputFilter> upstream;
    IntensityMatching mode;
    cv::Mat reference;
    double weight;
};

class FilterOrbDetector : public InputFilter {
public:
    FilterOrbDetector(std::shared_ptr<InputFilter> upstream, const Parameters &parameters)
        : upstream(std::move(upstream)), parameters(parameters), descriptors(slam::Descriptors::build(parameters)) {}

    bool next(InputSample &sample) override {
        if (!upstream->next(sample)) return false;
        if (!sample.frames || !sample.images) return true;
        for (std::size_t i = 0; i < sample.frames->size(); ++i) {
            // A frame entry whose camera is absent from the images throws; one whose image is
            // empty only ends up without features.
            util::Bitmap *image = imageOf(sample, static_cast<int>(i));
            std::vector<tracker::OrbDescriptorFeature> &features = (*sample.frames)[i].orbFeatures;
            features.clear();
            // Depth and other non-8-bit images carry no ORB features.
            if (!image || image->getMat().depth() != CV_8U) continue;
            detect(image->getMat(), features);
        }
        return true;
    }
    void rewind() override {}

private:
    void detect(const cv::Mat &image, std::vector<tracker::OrbDescriptorFeature> &features) {
        if (image.channels() == 3) {
            cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
        } else if (image.channels() == 4) {
            cv::cvtColor(image, gray, cv::COLOR_BGRA2GRAY);
        } else {
            image.copyTo(gray);
        }
        // Built from the first image that gets here, whichever camera it is from; that size stays
        // the working size for all cameras.
        if (!detector) {
            width = gray.cols;
            height = gray.rows;
            detector =
                descriptors->buildDetector(width, height, parameters.slam.descriptorFeatureCount, 0.0f, parameters);
        }
        if (gray.cols != width || gray.rows != height) {
            // The detector is sized for the first image; a camera of another
            // size is scaled to it and its key points back.
            cv::resize(gray, scaled, cv::Size(width, height));
        } else {
            scaled = gray;
        }
        // All cameras use the same slot, so the points are copied out into `features` before the
        // next image is detected.
        slam::KeyPointsWithDescriptors &store = keyPoints.forCamera(0);
        detector->detect(scaled, store, nullptr);
        // Both are 1 for an image of the detector's size. For a 1280-pixel-wide image and a
        // 640-pixel-wide detector, scaleX is 2 and a point at x 100 is stored at 200.
        const float scaleX = static_cast<float>(gray.cols) / static_cast<float>(width);
        const float scaleY = static_cast<float>(gray.rows) / static_cast<float>(height);
        for (std::size_t j = 0; j < store.size(); ++j) {
            const slam::KeyPointsWithDescriptors::KeyPoint &point = store.keyPoint(j);
            const slam::DescriptorRange range = store.descriptorRange(j);
            // A key point with several descriptors gives that many features, all at one position.
            for (auto position = range.begin; position != range.end; ++position) {
                const slam::DescriptorRange::View view = slam::DescriptorRange::resolve(position);
                tracker::OrbDescriptorFeature feature;
                feature.x = point.x * scaleX;
                feature.y = point.y * scaleY;
                // The shorter of the two lengths limits the copy, so neither buffer is overrun.
                std::memcpy(feature.descriptor.data(), view.bytes,
                            std::min<std::size_t>(feature.descriptor.size(), view.descriptorLength));
                feature.octave = view.octave;
                feature.angle = view.angle;
                features.push_back(feature);
            }
        }
    }

    std::shared_ptr<InputFilter> upstream;
    Parameters parameters;
    std::unique_ptr<slam::Descriptors> descriptors;
    int width = 0;
    int height = 0;
    std::unique_ptr<slam::Descriptors::Detector> detector;
    cv::Mat gray;
    cv::Mat scaled;
    slam::FrameKeyPoints keyPoints;
};

} // namespace

std::shared_ptr<InputFilter> createFilterMatchIntensities(std::shared_ptr<InputFilter> upstream, IntensityMatching mode,
                                                          double weight) {
    return std::make_shared<FilterMatchIntensities>(std::move(upstream), mode, weight);
}

std::shared_ptr<InputFilter> createFilterOrbDetector(std::shared_ptr<InputFilter> upstream,
                                                     const Parameters &parameters) {
    return std::make_shared<FilterOrbDetector>(std::move(upstream), parameters);
}

} // namespace odometry
