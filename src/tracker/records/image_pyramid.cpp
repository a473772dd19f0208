#include "tracker/records/image_pyramid.h"

#include "parameters/parameters.h"
#include "tracker/records/flow_pyramid_filters.h"
#include "util/containers/allocator.h"
#include "util/image/bitmap.h"

#include <cstdint>
#include <cstring>
#include <mutex>

namespace tracker {
namespace {

class CpuImagePyramid : public ImagePyramid {
public:
    std::vector<cv::Mat> &levels() override { return levelMatrices; }
    const std::vector<cv::Mat> &levels() const override { return levelMatrices; }
    const std::vector<cv::Mat> &withDerivatives() const override {
        fillDerivatives();
        return levelMatrices;
    }

    // The layout of cv::buildOpticalFlowPyramid (level images with reflected
    // borders, derivatives with zero borders, each border `window` wide, and
    // the input itself as level 0 when it already has such a border around
    // it), with the same values, built in the pooled matrices and scratch rows.
    void build(const cv::Mat &image, int window, int maxLevel) {
        CV_Assert(image.type() == CV_8UC1 && window > 2);
        const std::lock_guard<std::mutex> lock(derivativeMutex);
        derivativesFilled = false;
        borderWidth = window;
        levelMatrices.resize(2 * (maxLevel + 1));
        // Never write borders into a caller's image taken as level 0 before.
        if (levelZeroIsInput) levelMatrices[0] = cv::Mat();
        levelZeroIsInput = false;
        cv::Size size = image.size();
        cv::Mat levelImage;
        for (int level = 0; level <= maxLevel; ++level) {
            if (level == 0 && hasBorder(image, window)) {
                levelImage = image;
                levelMatrices[0] = image;
                levelZeroIsInput = true;
            } else {
                cv::Mat &bordered = withBorder(levelMatrices[2 * level], size, CV_8UC1, window);
                cv::Mat inner = bordered(cv::Rect(window, window, size.width, size.height));
                if (level == 0) {
                    cv::copyMakeBorder(image, bordered, window, window, window, window, cv::BORDER_REFLECT_101);
                } else {
                    pyramidDownInto(levelImage, inner, blurRows);
                    cv::copyMakeBorder(inner, bordered, window, window, window, window,
                                       cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED);
                }
                bordered.adjustROI(-window, -window, -window, -window);
                levelImage = inner;
            }
            // Sized now, so that the layout is complete; filled on demand.
            withBorder(levelMatrices[2 * level + 1], size, CV_16SC2, window)
                .adjustROI(-window, -window, -window, -window);
            size = cv::Size((size.width + 1) / 2, (size.height + 1) / 2);
            if (size.width <= window || size.height <= window) {
                levelMatrices.resize(2 * (level + 1));
                return;
            }
        }
    }

private:
    // Every level's derivatives with zero borders, as the build used to make
    // them. Callers on several threads may share a pyramid.
    void fillDerivatives() const {
        const std::lock_guard<std::mutex> lock(derivativeMutex);
        if (derivativesFilled) return;
        const int window = borderWidth;
        for (std::size_t level = 0; 2 * level + 1 < levelMatrices.size(); ++level) {
            const cv::Mat &levelImage = levelMatrices[2 * level];
            cv::Mat derivatives = levelMatrices[2 * level + 1];
            derivatives.adjustROI(window, window, window, window);
            cv::Mat innerDerivatives = derivatives(cv::Rect(window, window, levelImage.cols, levelImage.rows));
            scharrDerivativesInto(levelImage, innerDerivatives, derivativeRows);
            zeroBorder(derivatives, window);
        }
        derivativesFilled = true;
    }

    static bool hasBorder(const cv::Mat &image, int window) {
        if (!image.isSubmatrix()) return false;
        cv::Size whole;
        cv::Point offset;
        image.locateROI(whole, offset);
        return offset.x >= window && offset.y >= window && offset.x + image.cols + window <= whole.width &&
               offset.y + image.rows + window <= whole.height;
    }

    // What copyMakeBorder with a constant zero border writes, without the row
    // buffer it allocates for wide rows.
    static void zeroBorder(cv::Mat &bordered, int window) {
        const size_t rowBytes = bordered.cols * bordered.elemSize(), sideBytes = window * bordered.elemSize();
        for (int y = 0; y < bordered.rows; ++y) {
            uint8_t *row = bordered.ptr<uint8_t>(y);
            if (y < window || y >= bordered.rows - window) {
                std::memset(row, 0, rowBytes);
            } else {
                std::memset(row, 0, sideBytes);
                std::memset(row + rowBytes - sideBytes, 0, sideBytes);
            }
        }
    }

    // `matrix` grown back to its bordered extent, reallocated only when the
    // size or type changed.
    static cv::Mat &withBorder(cv::Mat &matrix, cv::Size size, int type, int window) {
        if (!matrix.empty()) matrix.adjustROI(window, window, window, window);
        if (matrix.type() != type || matrix.cols != size.width + 2 * window ||
            matrix.rows != size.height + 2 * window) {
            matrix.create(size.height + 2 * window, size.width + 2 * window, type);
        }
        return matrix;
    }

    std::vector<cv::Mat> levelMatrices;
    std::vector<uint16_t> blurRows;
    mutable std::vector<short> derivativeRows;
    mutable std::mutex derivativeMutex;
    mutable bool derivativesFilled = false;
    int borderWidth = 0;
    bool levelZeroIsInput = false;
};

class CpuImagePyramidFactory : public ImagePyramid::Factory {
public:
    explicit CpuImagePyramidFactory(const odometry::ParametersTracker &parameters)
        : parameters(parameters), pool([] { return std::make_unique<CpuImagePyramid>(); }, "CPU image pyramid", 0) {}

    std::shared_ptr<ImagePyramid> build(const cv::Mat &image) override {
        std::shared_ptr<CpuImagePyramid> pyramid = pool.acquire();
        int window = parameters.opticalFlowWindow;
        // Pooled level matrices keep their buffers, so a same-sized image
        // reuses them without allocating.
        pyramid->build(image, window, parameters.opticalFlowLevels);
        return pyramid;
    }

    std::shared_ptr<ImagePyramid> build(util::Bitmap &bitmap) override { return build(bitmap.getMat()); }

private:
    const odometry::ParametersTracker parameters;
    util::Allocator<CpuImagePyramid> pool;
};

} // namespace

ImagePyramid::~ImagePyramid() = default;
ImagePyramid::Factory::~Factory() = default;

std::unique_ptr<ImagePyramid::Factory> ImagePyramid::Factory::build(const odometry::ParametersTracker &parameters) {
    return std::make_unique<CpuImagePyramidFactory>(parameters);
}

} // namespace tracker
