/*
 * Turns the configured SLAM descriptor type into a concrete bundle. A bundle builds its properties
 * once, hands them by reference to its matching utilities and keeps both, while each buildDetector
 * call creates a new detector that the caller owns. References from utils() and properties() are
 * valid only while the bundle lives. Types without a bundle lead to the error helpers.
 */
#include "tracker/descriptors/descriptors.h"
#include "tracker/descriptors/descriptor_utils_impl.h"
#include "tracker/descriptors/opencv_detector.h"
#include "tracker/descriptors/orb_detector.h"

#include "parameters/parameters.h"
#include "util/base/error.h"

namespace slam {
namespace {

// The built-in ORB kind.
class DescriptorsImpl : public Descriptors {
public:
    explicit DescriptorsImpl(const odometry::Parameters &parameters)
        : descriptorProperties(DescriptorProperties::build(parameters.slam)),
          descriptorUtils(makeExhaustiveDescriptorUtils(*descriptorProperties)) {}

    // The unnamed float is the minimum response, which this kind ignores; the image size is passed
    // on instead.
    std::unique_ptr<Detector> buildDetector(int width, int height, unsigned keyPointCount, float,
                                            const odometry::Parameters &parameters) override {
        return std::make_unique<OrbDetector>(width, height, keyPointCount, parameters);
    }
    DescriptorUtils &utils() override { return *descriptorUtils; }
    const DescriptorProperties &properties() const override { return *descriptorProperties; }

private:
    // Must stay declared before descriptorUtils: members are initialized in declaration order and
    // destroyed in reverse, so the properties exist for as long as the utilities refer to them.
    std::unique_ptr<DescriptorProperties> descriptorProperties;
    std::unique_ptr<DescriptorUtils> descriptorUtils;
};

// OpenCV's ORB and SIFT.
class DescriptorsOpenCV : public Descriptors {
public:
    // Goes through DescriptorUtils::build, so the check of descriptorUtilsType applies to this
    // kind and not to the built-in one.
    explicit DescriptorsOpenCV(const odometry::Parameters &parameters)
        : descriptorProperties(DescriptorProperties::build(parameters.slam)),
          descriptorUtils(DescriptorUtils::build(*descriptorProperties, parameters.slam)) {}

    // The two unnamed arguments are width and height; the detector is built without them.
    std::unique_ptr<Detector> buildDetector(int, int, unsigned keyPointCount, float minResponse,
                                            const odometry::Parameters &parameters) override {
        return std::make_unique<OpenCVDetector>(keyPointCount, minResponse, parameters);
    }
    DescriptorUtils &utils() override { return *descriptorUtils; }
    const DescriptorProperties &properties() const override { return *descriptorProperties; }

private:
    // Declared first for the same lifetime reason as in DescriptorsImpl.
    std::unique_ptr<DescriptorProperties> descriptorProperties;
    std::unique_ptr<DescriptorUtils> descriptorUtils;
};

} // namespace

Descriptors::~Descriptors() = default;
Descriptors::Detector::~Detector() = default;

std::unique_ptr<Descriptors> Descriptors::build(const odometry::Parameters &parameters) {
    using DescriptorType = odometry::ParametersSlam::DescriptorType;
    switch (parameters.slam.descriptorType) {
    case DescriptorType::ORB: return std::make_unique<DescriptorsImpl>(parameters);
    case DescriptorType::OPENCV_ORB:
    // Both OpenCV types share one class, which does not tell them apart itself; it passes the
    // parameters on to the properties, utilities and detector.
    case DescriptorType::OPENCV_SIFT: return std::make_unique<DescriptorsOpenCV>(parameters);
    case DescriptorType::ONNX: util::throwError("ONNX descriptors are not supported in this build.");
    default:
        // The learned kinds 3 to 7 are not part of this build either.
        util::throwInternalError(86);
    }
}

} // namespace slam
