/*
 * Gives descriptor matching its distance function and the limits that go with it, behind one
 * interface. The build method chooses between a Hamming version for the two ORB types and a
 * squared Euclidean one for the float types. A distance may only be compared with the
 * distanceThreshold of the same object, since bit counts and squared lengths are on different
 * scales.
 */
#include "tracker/descriptors/descriptors.h"
#include "tracker/descriptors/hamming_distance.h"

#include "parameters/parameters.h"
#include "util/base/error.h"

#include <cstring>

namespace slam {
namespace {

using DescriptorType = odometry::ParametersSlam::DescriptorType;

constexpr float MAX_VIEW_ANGLE_DEGREES = 60.0f;

class DescriptorsPropertiesBinary : public DescriptorProperties {
public:
    explicit DescriptorsPropertiesBinary(const odometry::ParametersSlam &parameters) : parameters(parameters) {}

    float distance(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) const override {
        return static_cast<float>(tracker::hammingDistance(a, b, words));
    }
    // Passes the whole batch on in one call, where the base class loop makes a virtual call per
    // descriptor.
    void distances(const std::uint8_t *a, const std::uint8_t *const *others, std::size_t count, std::size_t words,
                   float *out) const override {
        tracker::hammingDistances(a, others, count, words, out);
    }
    float maxViewAngle() const override { return MAX_VIEW_ANGLE_DEGREES; }
    // A fraction of the descriptor's bit count.
    float distanceThreshold(std::size_t descriptorBytes, float relative) const override {
        // With 32 bytes and a relative limit of 0.25 this is 0.25 * 32 * 8 = 64 differing bits.
        return relative * static_cast<float>(descriptorBytes) * 8.0f;
    }

protected:
    const odometry::ParametersSlam parameters;
};

class DescriptorsPropertiesORB : public DescriptorsPropertiesBinary {
public:
    using DescriptorsPropertiesBinary::DescriptorsPropertiesBinary;
    float maxScaleRatio() const override { return 2.0f * parameters.orbScaleFactor; }
    std::size_t descriptorSize() const override { return 32; }
};

class DescriptorsPropertiesFloat32 : public DescriptorProperties {
public:
    // Size and scale are fixed here by the type alone; a type without a case ends in the internal
    // error.
    explicit DescriptorsPropertiesFloat32(const odometry::ParametersSlam &parameters) : parameters(parameters) {
        switch (parameters.descriptorType) {
        case DescriptorType::ORB:
        // The throw must not return, or control would run on into the SIFT settings.
        case DescriptorType::OPENCV_ORB: util::throwError("DescriptorsPropertiesFloat32 does not support ORB");
        case DescriptorType::OPENCV_SIFT:
            bytes = 512;
            distanceScale = 1000000.0f;
            break;
        case DescriptorType::LEARNED_3:
        case DescriptorType::ONNX:
            bytes = 1024;
            distanceScale = 6.0f;
            break;
        case DescriptorType::LEARNED_4:
        case DescriptorType::LEARNED_5:
        case DescriptorType::LEARNED_6:
        case DescriptorType::LEARNED_7:
            bytes = 512;
            distanceScale = 6.0f;
            break;
        default: util::throwInternalError(64);
        }
    }

    // Squared Euclidean distance of 2 * words floats.
    float distance(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) const override {
        // A word is 8 bytes and holds two floats, so a 512-byte descriptor is 64 words and 128
        // floats.
        const std::size_t count = 2 * words;
        float sum = 0.0f;
        for (std::size_t i = 0; i < count; ++i) {
            float x, y;
            // Copied bytewise because the descriptor pointer need not be aligned for float.
            std::memcpy(&x, a + 4 * i, 4);
            std::memcpy(&y, b + 4 * i, 4);
            const float d = x - y;
            sum += d * d;
        }
        return sum;
    }
    float maxViewAngle() const override { return MAX_VIEW_ANGLE_DEGREES; }
    float maxScaleRatio() const override { return 10.0f; }
    // Bounds a squared distance: scale 6 and a relative limit of 0.5 give 3, a length of about
    // 1.73.
    float distanceThreshold(std::size_t, float relative) const override { return relative * distanceScale; }
    std::size_t descriptorSize() const override { return bytes; }

private:
    const odometry::ParametersSlam parameters;
    std::uint16_t bytes = 0;
    float distanceScale = 0.0f;
};

} // namespace

DescriptorProperties::~DescriptorProperties() = default;

// Fallback without batching; out needs room for count floats, and out[i] belongs to others[i].
void DescriptorProperties::distances(const std::uint8_t *a, const std::uint8_t *const *others, std::size_t count,
                                     std::size_t words, float *out) const {
    for (std::size_t i = 0; i < count; ++i) out[i] = distance(a, others[i], words);
}

std::unique_ptr<DescriptorProperties> DescriptorProperties::build(const odometry::ParametersSlam &parameters) {
    const int type = parameters.descriptorType;
    if (type == DescriptorType::ORB || type == DescriptorType::OPENCV_ORB)
        return std::make_unique<DescriptorsPropertiesORB>(parameters);
    // The range test depends on the numeric order of the enumerators, so a new type must be placed
    // with care.
    if (type >= DescriptorType::OPENCV_SIFT && type <= DescriptorType::ONNX)
        return std::make_unique<DescriptorsPropertiesFloat32>(parameters);
    util::throwInternalError(101);
}

} // namespace slam
