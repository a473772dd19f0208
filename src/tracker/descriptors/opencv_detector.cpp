/*
 * Runs an OpenCV feature detector and copies its results into the project's key-point container.
 * The constructor selects the algorithm; detect() then reuses the same buffers for every image and
 * attaches exactly one descriptor to each key point it keeps.
 */
#include "tracker/descriptors/opencv_detector.h"
#include "tracker/descriptors/key_points_with_descriptors.h"

#include "parameters/parameters.h"
#include "util/base/error.h"

namespace slam {

OpenCVDetector::OpenCVDetector(unsigned keyPointCount, float minResponse, const odometry::Parameters &parameters)
    : minResponse(minResponse) {
    using DescriptorType = odometry::ParametersSlam::DescriptorType;
    const odometry::ParametersSlam &slam = parameters.slam;
    switch (slam.descriptorType) {
    case DescriptorType::OPENCV_ORB:
        detector = cv::ORB::create(int(keyPointCount), slam.orbScaleFactor, int(slam.orbLevels), 31, 0, 2,
                                   cv::ORB::HARRIS_SCORE, 31, 20);
        orbDescriptors = true;
        break;
    case DescriptorType::OPENCV_SIFT: detector = cv::SIFT::create(int(keyPointCount), 4, 0.0066667, 10, 1.6); break;
    // Any other descriptor type is refused here, so a constructed object has a detector.
    default: util::throwInternalError(56);
    }
}

void OpenCVDetector::detect(const cv::Mat &image, KeyPointsWithDescriptors &keyPoints, const cv::Mat *mask) {
    keyPoints.clear();
    detector->detectAndCompute(image, mask ? *mask : noMask, keyPointBuffer, descriptors, false);
    // The container stores raw bytes, so float columns count four each: 128 SIFT floats make 512
    // bytes, 32 ORB columns make 32.
    const std::size_t rowBytes =
        std::size_t(descriptors.cols) * (descriptors.type() == CV_32FC1 ? sizeof(float) : std::size_t(1));
    for (std::size_t i = 0; i < keyPointBuffer.size(); ++i) {
        const cv::KeyPoint &k = keyPointBuffer[i];
        // Skipping leaves the buffers untouched, so row i still belongs to key point i below.
        if (minResponse > 0.0f && minResponse > k.response) continue;
        KeyPointsWithDescriptors::KeyPoint record;
        record.x = k.pt.x;
        record.y = k.pt.y;
        record.response = {true, k.response};
        record.size = {true, k.size};
        record.angle = {true, k.angle};
        keyPoints.addKeyPoint(record);
        const std::uint8_t *bytes = descriptors.ptr<std::uint8_t>(int(i));
        // SIFT packs more than a level number into its octave field, so its descriptors keep
        // octave 0 and angle 0; the key point record still has the angle.
        if (orbDescriptors)
            keyPoints.addDescriptor(bytes, rowBytes, k.octave, k.angle);
        else
            keyPoints.addDescriptor(bytes, rowBytes);
    }
}

cv::Mat OpenCVDetector::visualize() { util::throwInternalError(107); }

} // namespace slam
