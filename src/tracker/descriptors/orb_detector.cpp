/*
 * Detects corners on each pyramid level, orients and describes them, and joins nearby detections
 * into shared key points. For each level, detect() fills `oriented`, then `described`, and hands
 * the latter to merge(), which gathers points and descriptors across levels. After the last level,
 * emit() writes them out grouped by key point. The working buffers are members reused between
 * images, so one object cannot run two detections at once.
 */
#include "tracker/descriptors/orb_detector.h"
#include "tracker/descriptors/key_points_with_descriptors.h"

#include "tracker/detect/masked_feature_detector.h"
#include "tracker/records/feature_detector.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace slam {
namespace {

// Corners nearer than this to a level's border are dropped, so that the
// orientation disc and the rotated tests stay inside the level.
constexpr int BORDER = 19;

} // namespace

OrbDetector::OrbDetector(int width, int height, unsigned keyPointCount, const odometry::Parameters &parameters)
    : parameters(parameters), pyramid(ImagePyramid::build(width, height, parameters.slam)),
      orientationTable(tracker::orbOrientationTable()), pattern(tracker::orbSamplingPattern()) {
    // Corners are shared out in proportion to level area. For 1001 key points on levels of 640x480
    // and 320x240, the smaller has a fifth of the area and gets int(200.2) = 200.
    long long totalArea = 0;
    for (std::size_t i = 0; i < pyramid->size(); ++i)
        totalArea += (long long)pyramid->level(i).rows * pyramid->level(i).cols;
    const float ratio = float(keyPointCount) / float(totalArea);

    odometry::ParametersTracker levelTemplate = parameters.tracker;
    levelTemplate.featureMinDistance = double(parameters.slam.orbFeatureMinDistance);
    levelParameters.assign(pyramid->size(), levelTemplate);
    levelDetectors.resize(pyramid->size());
    int otherLevels = 0;
    // Runs from the smallest level down to level 0, whose quota depends on the sum of the others.
    for (std::size_t i = pyramid->size(); i-- > 0;) {
        const cv::Mat &level = pyramid->level(i);
        int quota;
        if (i > 0) {
            quota = int(float(level.cols) * ratio * float(level.rows));
            otherLevels += quota;
        } else {
            // Level 0 takes the remainder, including what truncation removed above: 1001 - 200 =
            // 801 in that example.
            quota = int(keyPointCount) - otherLevels;
        }
        levelParameters[i].maxFeatures = quota;
        levelDetectors[i] = tracker::buildFastFeatureDetector(level.cols, level.rows, levelParameters[i], nullptr, 0);
    }
}

OrbDetector::~OrbDetector() = default;

std::vector<int> OrbDetector::levelQuotas() const {
    std::vector<int> quotas;
    for (const odometry::ParametersTracker &p : levelParameters) quotas.push_back(p.maxFeatures);
    return quotas;
}

void OrbDetector::detect(const cv::Mat &image, KeyPointsWithDescriptors &keyPoints, const cv::Mat *mask) {
    pyramid->compute(image);
    keyPoints.clear();
    mergedPoints.clear();
    mergedDescriptors.clear();
    for (std::size_t levelIndex = 0; levelIndex < pyramid->size(); ++levelIndex) {
        const cv::Mat &level = pyramid->level(levelIndex);
        const int rows = level.rows, columns = level.cols;
        // The spacing is a fraction of the level's height, but at least 2 pixels. With a fraction
        // of 0.02, 480 rows give 10, while 48 rows round to 1 and are raised to 2.
        const int minDistance = std::max(2, int(double(rows) * double(parameters.slam.orbFeatureMinDistance) + 0.5));
        levelDetectors[levelIndex]->detect(level, corners, noExistingPoints, minDistance, nullptr);

        oriented.clear();
        for (const tracker::Feature::Point &corner : corners) {
            if (mask && mask->at<std::uint8_t>(int(corner.y), int(corner.x)) == 0) continue;
            const int cx = int(double(corner.x) + 0.5);
            const int cy = int(double(corner.y) + 0.5);
            // On a level 100 columns wide, rounded x positions 19 to 80 pass.
            if (cx < BORDER || cy < BORDER || cx >= columns - BORDER || cy >= rows - BORDER) continue;
            cv::KeyPoint keyPoint(corner.x, corner.y, 0.0f, -1.0f, 0.0f, int(levelIndex), -1);
            // The orientation is measured on the unblurred level, while the descriptor tests below
            // read the blurred copy.
            keyPoint.angle = tracker::intensityCentroidAngle(level, cx, cy, orientationTable);
            oriented.push_back(keyPoint);
        }

        // Blurs into a separate image so that the pyramid level stays sharp for visualize().
        cv::GaussianBlur(level, blurred, cv::Size(7, 7), 2, 2, cv::BORDER_REFLECT_101);
        const float scale = float(std::pow(double(parameters.slam.orbScaleFactor), double(levelIndex)));
        described.resize(oriented.size());
        for (std::size_t i = 0; i < oriented.size(); ++i) {
            Described &d = described[i];
            d.keyPoint = oriented[i];
            tracker::computeSteeredBrief(blurred, d.keyPoint.pt.x, d.keyPoint.pt.y, d.keyPoint.angle, pattern,
                                         tracker::OffsetRounding::HALF_UP_TRUNCATED, d.descriptor.data());
            // Moves the point to full-image pixels, and only after the descriptor was sampled at
            // level coordinates. With a scale factor of 1.2, x = 100 on level 2 becomes 144.
            d.keyPoint.pt *= scale;
        }
        merge(described);
    }
    emit(keyPoints);
}

// Attaches each detection to the nearest merged point inside the suppression radius, or starts a
// new point. A merged point keeps the position of its first detection, so the finer level wins, as
// levels arrive from 0 upwards. Points added during this call are candidates too, so two
// detections of one level can also join. A radius of zero or less turns joining off.
void OrbDetector::merge(const std::vector<Described> &newPoints) {
    const float radius = std::max(parameters.slam.orbSuppressionRadius, 0.0f);
    const float radiusSquared = float(std::pow(radius, 2));
    for (const Described &d : newPoints) {
        // An owner equal to the current size means a new point; the push below then makes that
        // index valid.
        std::uint32_t owner = std::uint32_t(mergedPoints.size());
        if (radiusSquared > 0.0f) {
            float best = 1e10f;
            std::size_t bestIndex = mergedPoints.size();
            for (std::size_t i = 0; i < mergedPoints.size(); ++i) {
                const float dx = mergedPoints[i].x - d.keyPoint.pt.x;
                const float dy = mergedPoints[i].y - d.keyPoint.pt.y;
                const float distance = dx * dx + dy * dy;
                if (distance < best) {
                    best = distance;
                    bestIndex = i;
                }
            }
            // The limit is strict. With radius 3, an offset of (2, 1) has squared distance 5 and
            // joins, while (3, 0) has 9 and does not.
            if (bestIndex < mergedPoints.size() && radiusSquared > best) owner = std::uint32_t(bestIndex);
        }
        if (owner == mergedPoints.size()) mergedPoints.push_back(d.keyPoint.pt);
        mergedDescriptors.push_back({owner, d.keyPoint.octave, d.keyPoint.angle, d.descriptor});
    }
}

void OrbDetector::emit(KeyPointsWithDescriptors &keyPoints) {
    // Group the descriptors by key point, keeping their attachment order.
    ownerStart.assign(mergedPoints.size() + 1, 0);
    // A stable counting sort: counts are stored one slot late, so the running sum turns them into
    // start positions. Owners {0, 1, 0} give {0, 2, 3} and the order {0, 2, 1}. Placing entries
    // advances the starts, so the output loop below walks with `next` instead of reading them.
    for (const MergedDescriptor &m : mergedDescriptors) ++ownerStart[m.owner + 1];
    for (std::size_t i = 1; i < ownerStart.size(); ++i) ownerStart[i] += ownerStart[i - 1];
    descriptorOrder.resize(mergedDescriptors.size());
    for (std::uint32_t j = 0; j < mergedDescriptors.size(); ++j)
        descriptorOrder[ownerStart[mergedDescriptors[j].owner]++] = j;

    std::size_t next = 0;
    for (std::size_t i = 0; i < mergedPoints.size(); ++i) {
        KeyPointsWithDescriptors::KeyPoint record;
        record.x = mergedPoints[i].x;
        record.y = mergedPoints[i].y;
        // Must precede the descriptors, which attach to the last key point added. Response, size
        // and angle stay absent here; angles travel with the descriptors.
        keyPoints.addKeyPoint(record);
        for (; next < descriptorOrder.size() && mergedDescriptors[descriptorOrder[next]].owner == i; ++next) {
            const MergedDescriptor &m = mergedDescriptors[descriptorOrder[next]];
            keyPoints.addDescriptor(m.descriptor.data(), tracker::ORB_DESCRIPTOR_BYTES, m.octave, m.angle);
        }
    }
}

cv::Mat OrbDetector::visualize() { return pyramid->composite(); }

} // namespace slam
