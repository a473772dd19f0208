/*
 * Resamples distorted images into a pinhole view and moves feature points and markers along with
 * them. At construction a trial pinhole camera with the source's mean focal length shows where the
 * picture's borders land; from that a focal scale is computed, the final pinhole is made, and the
 * pixel map is built through it. undistort() then applies the map to the image and converts
 * coordinates in the opposite direction, from source pixel to pinhole pixel. For a camera without
 * distortion nothing is built and frames are passed through.
 */
#include "api/mapping/frame_undistorter.h"

#include "api/mapping/bitmap_view.h"
#include "api/public/camera_impl.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"
#include "util/image/image_remap.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace slam {
namespace {

using orvanta::mapping::Frame;

// Unknown camera classes are treated as distorted: their own projection is
// then used both ways, which is right whatever the model.
bool hasDistortion(const orvanta::Camera &camera) {
    const auto *impl = dynamic_cast<const api::CameraImpl *>(&camera);
    if (!impl || !impl->camera) return true;
    const tracker::Camera::Parameters parameters = impl->camera->parameters();
    // A coefficient list that is present counts as distortion even if its values are all zero.
    return parameters.model != tracker::Camera::PINHOLE || !parameters.distortionCoefficients.empty();
}

// Both axes share one focal length. The principal point uses integer division, so a width of 641
// puts it at 320, not 320.5.
std::shared_ptr<const orvanta::Camera> pinholeCamera(double focalLength, int width, int height) {
    tracker::Camera::Parameters parameters;
    parameters.focalLengthX = parameters.focalLengthY = focalLength;
    parameters.principalPointX = double(width / 2);
    parameters.principalPointY = double(height / 2);
    parameters.model = tracker::Camera::PINHOLE;
    return std::make_shared<api::CameraImpl>(tracker::Camera::create(parameters, width, height));
}

// Source pixel -> pinhole pixel; false when either step fails.
bool convertPixel(const orvanta::Camera &from, const orvanta::Camera &to, const orvanta::PixelCoordinates &pixel,
                  orvanta::PixelCoordinates &out) {
    orvanta::Vector3d ray{0.0, 0.0, 0.0};
    if (!from.pixelToRay(pixel, ray)) return false;
    return to.rayToPixel(ray, out);
}

class UndistorterImpl : public Undistorter {
public:
    UndistorterImpl(std::shared_ptr<const orvanta::Camera> source, int width, int height, bool interpolate)
        : camera(std::move(source)), width(width), height(height), interpolate(interpolate) {
        if (!camera) util::throwError("Cannot build an undistorter without a camera.");
        ORVANTA_ASSERT(width >= 1, 460);
        ORVANTA_ASSERT(height >= 1, 461);
        // Must follow the checks above, since it uses the camera and both sizes.
        initUndistortionMap();
    }

    std::shared_ptr<Frame> undistort(const std::shared_ptr<const Frame> &frame) const override {
        // The public road hands in mutable frames; returning the same object
        // lets callers see that nothing was done.
        if (!frame || !frame->image) util::throwError("Cannot undistort a frame without image.");
        if (!distorted) return std::const_pointer_cast<Frame>(frame);
        const orvanta::Bitmap &image = *frame->image;
        if (image.getWidth() != width || image.getHeight() != height) {
            util::throwError(
                "Cannot undistort a %dx%d image with the undistorter built for %dx%d images of its camera.",
                image.getWidth(), image.getHeight(), width, height);
        }
        std::shared_ptr<util::Bitmap> target = util::Bitmap::create(width, height, image.getColorFormat());
        const int bytesPerChannel = int(target->bytesPerChannel());
        ORVANTA_ASSERT(!interpolate || bytesPerChannel == 1, 511);
        cv::Mat source = viewOf(image);
        // The remapper receives a bare pointer without a row step, so padded rows have to be
        // packed first. The local matrix keeps the packed copy alive during the call.
        if (!source.isContinuous()) source = source.clone();
        remap->remap(source.data, target->getChannelCount(), bytesPerChannel, target->getMat().data);

        auto result = std::make_shared<Frame>();
        // Pose and velocity carry over because undistortion changes the projection, not where the
        // camera is; the camera itself is replaced, so the fields are set one by one.
        result->cameraPose.pose = frame->cameraPose.pose;
        result->cameraPose.velocity = frame->cameraPose.velocity;
        result->cameraPose.camera = pinhole;
        result->image = std::move(target);
        result->depthScale = frame->depthScale;
        for (const orvanta::FeaturePoint &point : frame->sparseFeatures) {
            orvanta::FeaturePoint moved = point;
            // Only the pixel position changes; the id and the 3D position come from the copied
            // point.
            if (toPinhole(point.pixelCoordinates, moved.pixelCoordinates)) result->sparseFeatures.push_back(moved);
        }
        for (const orvanta::mapping::VisualMarker &marker : frame->visualMarkers) {
            orvanta::mapping::VisualMarker moved = marker;
            bool kept = toPinhole(marker.center, moved.center);
            // A marker is kept whole or not at all: the loop stops at the first corner that cannot
            // be placed, and the marker is then dropped.
            for (std::size_t i = 0; kept && i < marker.corners.size(); ++i) {
                kept = toPinhole(marker.corners[i], moved.corners[i]);
            }
            if (kept) result->visualMarkers.push_back(moved);
        }
        return result;
    }

    std::shared_ptr<const orvanta::Camera> undistortedCamera() const override { return pinhole; }
    double scale() const override { return focalScale; }

private:
    void initUndistortionMap() {
        const auto k = camera->getIntrinsicMatrix();
        const double fx = k[0][0], fy = k[1][1];
        distorted = hasDistortion(*camera);
        // Leaves pinhole and remap null and focalScale at 1. undistort() tests the same flag
        // before it touches either pointer.
        if (!distorted) return;
        // Trial camera: focalScale is still 1.0 here, so the focal length is the plain mean, 505
        // for fx = 500 and fy = 510. computeScale() projects the borders through it and therefore
        // needs it in place.
        pinhole = pinholeCamera((fx + fy) * focalScale * 0.5, width, height);
        focalScale = computeScale();
        // The final camera replaces the trial one; with the numbers above and a scale of 1.25 its
        // focal length is 631.25. The map below and toPinhole() must both use this one, or points
        // would not match the image.
        pinhole = pinholeCamera((fx + fy) * focalScale * 0.5, width, height);
        const orvanta::Camera &from = *pinhole;
        const orvanta::Camera &to = *camera;
        // The map runs backwards, from a pixel of the undistorted picture to the place in the
        // source where its colour is found. Pixels with no such place get (-1, -1), which lies
        // outside the source.
        const util::ImageRemap::Mapping mapping = [&from, &to](int x, int y) -> util::ImageRemap::Point {
            orvanta::Vector3d ray{0.0, 0.0, 0.0};
            if (!from.pixelToRay({float(x), float(y)}, ray) || ray.z <= 0.0) return {-1.0f, -1.0f};
            orvanta::PixelCoordinates pixel{0.0f, 0.0f};
            if (!to.rayToPixel(ray, pixel)) return {-1.0f, -1.0f};
            return {pixel.x, pixel.y};
        };
        remap = util::ImageRemap::create(width, height, width, height, mapping, interpolate, false);
    }

    // The 95 % quantile of one border's converted coordinates (largest first
    // when `descending`); nullopt-like NaN when no border pixel converted.
    float borderQuantile(bool alongX, int fixed, bool keepX, bool descending) {
        // The buffer is a member so that the four border passes can reuse its memory.
        values.clear();
        const int count = alongX ? width : height;
        for (int i = 0; i < count; ++i) {
            const orvanta::PixelCoordinates pixel = alongX ? orvanta::PixelCoordinates{float(i), float(fixed)}
                                                           : orvanta::PixelCoordinates{float(fixed), float(i)};
            orvanta::PixelCoordinates converted{0.0f, 0.0f};
            // Failed conversions say nothing about where the border lies.
            if (convertPixel(*camera, *pinhole, pixel, converted)) values.push_back(keepX ? converted.x : converted.y);
        }
        if (values.empty()) return std::numeric_limits<float>::quiet_NaN();
        // The sort order puts the values furthest inside the picture last: large ones for the top
        // and left borders, small ones for the bottom and right.
        if (descending) {
            std::sort(values.begin(), values.end(), std::greater<float>());
        } else {
            std::sort(values.begin(), values.end());
        }
        // Stops short of the extreme so that a few stray pixels do not decide the scale. With 1280
        // values the index is int(1279 * 0.95) = 1215, which leaves 64 values beyond it.
        const std::size_t index = std::size_t(float(values.size() - 1) * 0.95f);
        return values[index];
    }

    double computeScale() {
        // The 2 pixels added here, and subtracted for the far borders, move each border inward as
        // a margin.
        const float top = borderQuantile(true, 0, false, false) + 2.0f;
        const float bottom = borderQuantile(true, height - 1, false, true) - 2.0f;
        const float left = borderQuantile(false, 0, true, false) + 2.0f;
        const float right = borderQuantile(false, width - 1, true, true) - 2.0f;
        // Each ratio is the part of the half size that a border reaches from the centre. For width
        // 640 and left = 64 it is (320 - 64) / 320 = 0.8.
        const float hx = float(width) * 0.5f, hy = float(height) * 0.5f;
        // The far borders subtract width + 1 and height + 1: the frame's
        // last pixel sits at width - 1, and two more pixels of margin.
        const float ratios[] = {(hx - left) / hx, (right - float(width) - 1.0f + hx) / hx,
                                (bottom - float(height) - 1.0f + hy) / hy, (hy - top) / hy};
        // A border without any converted pixel constrains nothing.
        double smallest = std::numeric_limits<double>::infinity();
        // The border pulled in furthest decides, so that the others reach the picture's edge as
        // well.
        for (float ratio : ratios) {
            if (!std::isnan(ratio)) smallest = std::min(smallest, double(ratio));
        }
        // A ratio of 0.8 gives 1.25, which moves a border 256 pixels from the centre out to 320.
        // If no border was usable, smallest is still infinite, the result is 0 and the assertion
        // fails; a negative ratio fails it too.
        const double result = 1.0 / smallest;
        ORVANTA_ASSERT(result > 0.0, 445);
        return result;
    }

    // May have written to out even when it returns false, so callers discard their copy in that
    // case. The limits are inclusive: for width 640, x may be 0 to 639.
    bool toPinhole(const orvanta::PixelCoordinates &pixel, orvanta::PixelCoordinates &out) const {
        // A point that lands outside the pinhole picture has no place in it.
        return convertPixel(*camera, *pinhole, pixel, out) && out.x >= 0.0f && out.y >= 0.0f &&
               out.x <= float(width - 1) && out.y <= float(height - 1);
    }

    // Null unless the camera has distortion; becomes the camera of the frames undistort() creates.
    std::shared_ptr<const orvanta::Camera> pinhole;
    std::shared_ptr<const orvanta::Camera> camera;
    std::unique_ptr<util::ImageRemap> remap;
    bool distorted = false;
    // Factor on the mean of fx and fy; holds 1.0 while the trial pinhole is made.
    double focalScale = 1.0;
    int width;
    int height;
    bool interpolate;
    // Scratch space of borderQuantile(), not used once construction is done.
    std::vector<float> values;
};

} // namespace

Undistorter::~Undistorter() = default;

std::unique_ptr<Undistorter> Undistorter::build(std::shared_ptr<const orvanta::Camera> camera, int width, int height,
                                                bool interpolate) {
    return std::make_unique<UndistorterImpl>(std::move(camera), width, height, interpolate);
}

} // namespace slam
