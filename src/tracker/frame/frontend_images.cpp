/*
 * Wraps plain tracker images so that finding and following features goes to a front end the caller
 * supplies, while pixels, bitmaps and drawing still come from the plain image. The factory lets a
 * plain factory prepare the grey pixels, then puts the result inside a wrapper that points at
 * state held in the factory: the front end and some scratch lists. Detection and tracking convert
 * points to the front end's type, call it, and convert the results back. The wrappers of one
 * factory share the scratch lists, so their calls must not overlap.
 */
#include "tracker/frame/frontend_images.h"

#include "orvanta/frontend.h"
#include "tracker/frame/image_factory.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"

namespace orvanta {
Frontend::~Frontend() = default;
}

namespace tracker {
namespace {

using Point = Image::Point;

struct FrontendState {
    const odometry::Parameters *parameters;
    std::unique_ptr<orvanta::Frontend> frontend;
    std::vector<bool> tracked;
    // Reused point lists in the front end's own point type.
    std::vector<orvanta::PixelCoordinates> from, to;
};

// The output takes the input's length, so entries of an earlier call go while the vector's
// capacity stays for reuse.
void toPublic(const std::vector<Point> &in, std::vector<orvanta::PixelCoordinates> &out) {
    out.resize(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = {in[i].x, in[i].y};
}

void fromPublic(const std::vector<orvanta::PixelCoordinates> &in, std::vector<Point> &out) {
    out.resize(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = {in[i].x, in[i].y};
}

class FrontendImage final : public CpuImage {
public:
    // The base class is built first, so width and height are read before image is moved from.
    // Members follow in declaration order: pixels looks into wrapped, which therefore has to be
    // declared ahead of it. An image that is not a CpuImage makes the cast null and is refused.
    FrontendImage(std::unique_ptr<Image> image, std::shared_ptr<const Camera> camera, int cameraIndex,
                  FrontendState &state)
        : CpuImage(image->width, image->height, cameraIndex), wrapped(std::move(image)),
          pixels(dynamic_cast<CpuImage *>(wrapped.get())), camera(std::move(camera)), state(&state) {
        if (!pixels) util::throwError("Front-end images need plain images with pixels.");
    }

    void detect(const std::vector<Point> &, int, std::vector<Point> &detected,
                odometry::FrameVisualization *) override {
        // The front end gets the size and the raw bytes but neither the existing points nor the
        // mask radius, so new points can lie close to known ones.
        const util::Bitmap &bitmap = *wrapped->getBitmapPointer();
        state->frontend->detect(bitmap.getWidth(), bitmap.getHeight(), bitmap.getConstData(), state->to);
        fromPublic(state->to, detected);
    }

    void track(Image &previous, const std::vector<Point> &previousPoints, std::vector<Point> &points,
               std::vector<int> &statuses, bool flag, int) override {
        auto *before = dynamic_cast<FrontendImage *>(&previous);
        if (!before) util::throwError("Front-end images continue only from front-end images.");
        const util::Bitmap &last = *before->wrapped->getBitmapPointer();
        const std::uint8_t *previousData = last.getConstData();
        const std::uint8_t *currentData = wrapped->getBitmapPointer()->getConstData();
        // Tracking an image against itself ends here, for example: both pointers then name one
        // buffer.
        if (previousData == currentData) util::throwInternalError(162);
        toPublic(previousPoints, state->from);
        // The guesses are copied in whatever flag says, because the same list brings the results
        // back.
        toPublic(points, state->to);
        state->frontend->track(last.getWidth(), last.getHeight(), previousData, currentData, state->from, state->to,
                               state->tracked, flag);
        fromPublic(state->to, points);
        // One status per entry of tracked: {true, false} becomes TRACKED, LOST. The fill value
        // reaches only added entries; the loop then sets each one, so no status of an earlier call
        // survives.
        statuses.resize(state->tracked.size(), Feature::LOST);
        for (std::size_t i = 0; i < state->tracked.size(); ++i)
            statuses[i] = state->tracked[i] ? Feature::TRACKED : Feature::LOST;
    }

    // These images inherit hasDepth as false; asking for a distance regardless is an internal
    // error.
    float getDistance(const Point &) const override { util::throwInternalError(113); }
    bool hasBitmap() const override { return true; }
    bool isPreTracked() const override { return false; }
    bool isPlainTracking() const override { return true; }
    // The plain image's duplicate test is not consulted, so a repeated frame counts as new too.
    bool isNewImage(Image &) override { return true; }
    util::Bitmap *getBitmapPointer() override { return wrapped->getBitmapPointer(); }
    std::shared_ptr<util::Bitmap> getBitmap() override { return wrapped->getBitmap(); }
    std::shared_ptr<const Camera> getCamera() const override { return camera; }
    std::shared_ptr<DepthFrame> getDepthFrame() const override { return nullptr; }
    void visualize(cv::Mat &target, int kind) override { wrapped->visualize(target, kind); }
    const cv::Mat &getMat() const override { return pixels->getMat(); }

private:
    std::unique_ptr<Image> wrapped;
    CpuImage *pixels;
    std::shared_ptr<const Camera> camera;
    FrontendState *state;
};

class FrontendFactoryImplementation final : public Image::FrontendFactory {
public:
    FrontendFactoryImplementation(std::unique_ptr<orvanta::Frontend> frontend, const odometry::Parameters &parameters)
        : plainFactory(Image::Factory::create(parameters)), state{&parameters, std::move(frontend), {}, {}, {}} {
        if (!state.frontend) util::throwError("Front-end images need a front end.");
    }

    std::unique_ptr<Image> createImage(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera,
                                       int cameraIndex, const std::vector<Eigen::Matrix4d> &imuToCamera) override {
        std::unique_ptr<Image> plain = plainFactory->createImage(bitmap, camera, cameraIndex, imuToCamera);
        return std::make_unique<FrontendImage>(std::move(plain), std::move(camera), cameraIndex, state);
    }

private:
    std::unique_ptr<Image::Factory> plainFactory;
    FrontendState state;
};

} // namespace

Image::FrontendFactory::~FrontendFactory() = default;

std::unique_ptr<Image::FrontendFactory> Image::FrontendFactory::create(std::unique_ptr<orvanta::Frontend> frontend,
                                                                       const odometry::Parameters &parameters) {
    return std::make_unique<FrontendFactoryImplementation>(std::move(frontend), parameters);
}

} // namespace tracker
