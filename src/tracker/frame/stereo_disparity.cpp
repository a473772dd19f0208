/*
 * Runs OpenCV block matching on a rectified pair and turns the fixed-point result into points,
 * distances and colour pictures. computeDisparity fills a pooled bitmap, which the caller hands
 * back to the const methods; these scale each stored value to pixels and, except for the plain
 * disparity picture, send it through the reprojection matrix. getDistance builds on getPoint, and
 * both drawing methods share one pixel loop and one colour scale. The matcher is the only state
 * that changes after construction, apart from the pool.
 */
#include "tracker/frame/stereo_disparity.h"

#include "util/base/error.h"
#include "util/containers/allocator.h"
#include "util/image/bitmap.h"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tracker {
namespace {

// One sixteenth, since StereoBM stores four fractional bits: a raw 40 is 2.5 pixels.
constexpr float FIXED_POINT = 0.0625f;

// Clamping comes before the narrowing, so 300 becomes 255 instead of wrapping to 44.
std::uint8_t clampByte(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

void setPixel(cv::Vec4b &pixel, std::uint8_t a, std::uint8_t b, std::uint8_t c) { pixel = cv::Vec4b(a, b, c, 255); }

// Colours of pixels without a value (v <= 0) and below one unit (0 < v < 1);
// else the three channels saturate at v = 255 / k for the given divisors k.
void colourise(float value, float scaled, const float divisors[3], cv::Vec4b &pixel) {
    // The negated comparison also sends NaN to the "no value" colour.
    if (!(value > 0.0f)) return setPixel(pixel, 0xAA, 0xAA, 0xAA);
    if (value < 1.0f) return setPixel(pixel, 0x00, 0x00, 0xFF);
    // With divisors 96, 64 and 32, a value of 48 arrives scaled as 12240 and gives 127, 191 and
    // 382, the last clamped to 255.
    setPixel(pixel, clampByte(int(scaled / divisors[0])), clampByte(int(scaled / divisors[1])),
             clampByte(int(scaled / divisors[2])));
}

class OpenCvStereoDisparity final : public StereoDisparity {
public:
    // The pool's bitmaps are 16-bit and of full size, so the matcher can write straight into them.
    OpenCvStereoDisparity(int width, int height, const Eigen::Matrix4d &reprojection)
        : width(width), height(height), reprojection(reprojection), reprojectionF(reprojection.cast<float>()),
          disparities(disparityCount(width)),
          pool(
              [width, height] { return util::Bitmap::createWithType(width, height, 1, util::Bitmap::DataType::INT16); },
              "disparity image factory", 0) {}

    std::unique_ptr<util::Bitmap> createVisualizationBitmap() const final {
        return util::Bitmap::createZeroed(width, height, 4, util::Bitmap::DataType::UINT8);
    }

    std::shared_ptr<util::Bitmap> computeDisparity(const util::Bitmap &left, const util::Bitmap &right) final {
        // The matcher is built on the first computation and reused, so an object that only draws
        // or measures has none.
        if (!matcher) {
            matcher = cv::StereoBM::create(disparities, 21);
            // Speckle filtering turns small isolated patches into unmatched pixels, whose negative
            // disparity getPoint then rejects.
            matcher->setSpeckleWindowSize(500);
            matcher->setSpeckleRange(10);
        }
        std::shared_ptr<util::Bitmap> out = pool.acquire();
        matcher->compute(left.getMat(), right.getMat(), out->getMat());
        return out;
    }

    float getDistance(const util::Bitmap &disparity, const float pixel[2]) const final {
        Eigen::Vector3f scratch;
        const float r = getPoint(disparity, pixel, scratch);
        // A negative result is the failure mark and skips the root, which would turn it into NaN.
        return r >= 0.0f ? std::sqrt(r) : r;
    }

    float getPoint(const util::Bitmap &disparity, const float pixel[2], Eigen::Vector3f &point) const final {
        const int x = int(pixel[0]), y = int(pixel[1]);
        if (x < 0 || x >= width || y < 0 || y >= height) return -1.0f;
        // A raw 15 is 0.9375 pixels and is refused below; a raw 16 is exactly 1 and passes. On
        // refusal `point` keeps its old contents.
        const float d = float(disparity.getMat().at<std::int16_t>(y, x)) * FIXED_POINT;
        if (!(d >= 1.0f)) return -1.0f;
        // The matrix yields homogeneous coordinates, hence the division by w. The whole-pixel x
        // and y go in, matching the cell that was read.
        const Eigen::Vector4f p = reprojectionF * Eigen::Vector4f(float(x), float(y), d, 1.0f);
        point = p.head<3>() / p.w();
        return point.squaredNorm();
    }

    void drawDisparity(const util::Bitmap &disparity, util::Bitmap &target) const final {
        const float e = float(disparities) / 3.0f;
        const float divisors[3] = {3.0f * e, 2.0f * e, e};
        forEachPixel(disparity, target, [&](int, int, float value, cv::Vec4b &pixel) {
            colourise(value, value * 255.0f, divisors, pixel);
        });
    }

    void drawDepth(const util::Bitmap &disparity, util::Bitmap &target) const final {
        // The channels saturate at depths 40, 26.67 and 13.33; a depth of 10 gives 63, 95 and 191.
        const float divisors[3] = {40.0f, 26.666666f, 13.333333f};
        forEachPixel(disparity, target, [&](int x, int y, float value, cv::Vec4b &pixel) {
            const Eigen::Vector4d p = reprojection * Eigen::Vector4d(x, y, value, 1.0);
            const float z = float(p(2) / p(3));
            colourise(z, z * 255.0f, divisors, pixel);
        });
    }

private:
    template <class Paint>
    void forEachPixel(const util::Bitmap &disparity, util::Bitmap &target, Paint paint) const {
        const cv::Mat &in = disparity.getMat();
        cv::Mat &out = target.getMat();
        // The loop writes four-byte pixels through raw row pointers, so another type or size would
        // put them outside the target's rows.
        if (out.type() != CV_8UC4 || out.rows != in.rows || out.cols != in.cols)
            util::throwError("Visualization bitmap must be %dx%d with four 8-bit channels.", in.cols, in.rows);
        for (int y = 0; y < in.rows; ++y) {
            const std::int16_t *row = in.ptr<std::int16_t>(y);
            cv::Vec4b *pixels = out.ptr<cv::Vec4b>(y);
            for (int x = 0; x < in.cols; ++x) paint(x, y, float(row[x]) * FIXED_POINT, pixels[x]);
        }
    }

    int width, height;
    Eigen::Matrix4d reprojection;
    Eigen::Matrix4f reprojectionF;
    int disparities;
    util::Allocator<util::Bitmap> pool;
    cv::Ptr<cv::StereoBM> matcher;
};

} // namespace

StereoDisparity::~StereoDisparity() = default;

// Width 800 gives 80, then 2.5 blocks rounded up to 3, so 96. Multiples of 32 also meet StereoBM's
// demand for a multiple of 16.
int StereoDisparity::disparityCount(int width) { return int(std::ceil(float(width) * 0.1f / 32.0f)) * 32; }

std::unique_ptr<StereoDisparity> StereoDisparity::create(int width, int height, const Eigen::Matrix4d &reprojection) {
    return std::make_unique<OpenCvStereoDisparity>(width, height, reprojection);
}

} // namespace tracker
