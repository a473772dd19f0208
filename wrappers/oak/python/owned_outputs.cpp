#include "owned_outputs.h"

#include "orvanta/helpers.h"

#include <opencv2/core.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace orvanta_python {
namespace {

// No engine output has this many cameras; the bound only keeps a broken
// output from making the copy loop for ever.
constexpr int MAX_CAMERAS = 64;

// The answers of an output's camera-indexed member for every camera it has,
// and the text of the out-of-range error it gives past the last one.
struct CameraAnswers {
    std::vector<orvanta::CameraPose> poses;
    std::string outOfRange = "camera index out of range";

    template <class Ask>
    static CameraAnswers collect(Ask &&ask) {
        CameraAnswers answers;
        for (int index = 0; index < MAX_CAMERAS; ++index) {
            try {
                answers.poses.push_back(ask(index));
            } catch (const std::out_of_range &error) {
                answers.outOfRange = error.what();
                break;
            }
        }
        return answers;
    }

    const orvanta::CameraPose &at(int index) const {
        if (index < 0 || static_cast<std::size_t>(index) >= poses.size()) throw std::out_of_range(outOfRange);
        return poses[static_cast<std::size_t>(index)];
    }
};

class OwnedGnssVioOutput : public orvanta::GnssVioOutput {
public:
    explicit OwnedGnssVioOutput(const orvanta::GnssVioOutput &source)
        : orvanta::GnssVioOutput(source), velocityHeading(source.getVelocityHeading()), heading(source.getHeading()),
          pitch(source.getPitch()), roll(source.getRoll()),
          // With the origin at the output itself, each pose holds only the
          // camera's offset from the output in east-north-up axes.
          camerasAtOwnOrigin(
              CameraAnswers::collect([&](int index) { return source.getEnuCameraPose(index, coordinates); })) {}

    double getVelocityHeading() const override { return velocityHeading; }
    double getHeading() const override { return heading; }
    double getPitch() const override { return pitch; }
    double getRoll() const override { return roll; }

    orvanta::CameraPose getEnuCameraPose(int cameraIndex, const orvanta::WgsCoordinates &enuOrigin) const override {
        orvanta::CameraPose pose = camerasAtOwnOrigin.at(cameraIndex);
        const orvanta::Vector3d shift = orvanta::wgsToEnu(coordinates, enuOrigin);
        pose.pose.position.x += shift.x;
        pose.pose.position.y += shift.y;
        pose.pose.position.z += shift.z;
        return pose;
    }

private:
    double velocityHeading;
    double heading;
    double pitch;
    double roll;
    CameraAnswers camerasAtOwnOrigin;
};

class OwnedVioOutput : public orvanta::VioOutput {
public:
    explicit OwnedVioOutput(const orvanta::VioOutput &source)
        : orvanta::VioOutput(source),
          cameras(CameraAnswers::collect([&](int index) { return source.getCameraPose(index); })),
          json(source.asJson()) {
        if (source.globalPose) globalPose = std::make_shared<OwnedGnssVioOutput>(*source.globalPose);
    }

    orvanta::CameraPose getCameraPose(int cameraIndex) const override { return cameras.at(cameraIndex); }
    std::string asJson() const override { return json; }

private:
    CameraAnswers cameras;
    std::string json;
};

// A copy that owns its pixels, or the image itself when its layout has no
// plain copy (Python cannot read such pixels anyway).
std::shared_ptr<const orvanta::Bitmap> ownedImage(const std::shared_ptr<const orvanta::Bitmap> &image) {
    if (!image) return image;
    try {
        const cv::Mat source = const_cast<orvanta::Bitmap &>(*image).asOpenCV(false);
        std::shared_ptr<orvanta::Bitmap> copy =
            orvanta::Bitmap::create(image->getWidth(), image->getHeight(), image->getColorFormat());
        cv::Mat target = copy->asOpenCV(false);
        const std::uint8_t *buffer = target.data;
        source.copyTo(target);
        // copyTo writes in place only when the layouts agree.
        if (target.data == buffer) return copy;
    } catch (const std::exception &) {
        // A format without a matrix layout.
    }
    return image;
}

} // namespace

std::shared_ptr<orvanta::VioOutput> ownedOutput(const orvanta::VioOutput &output) {
    return std::make_shared<OwnedVioOutput>(output);
}

std::shared_ptr<orvanta::Frame> ownedFrame(const orvanta::Frame &frame) {
    auto copy = std::make_shared<orvanta::Frame>(frame);
    copy->image = ownedImage(frame.image);
    return copy;
}

} // namespace orvanta_python
