/*
 * Matches descriptors by exhaustive comparison, either between two key-point sets or between the
 * map points of a key frame and a list of candidates. Both matchers first flatten the descriptors
 * into parallel arrays of pointers and owners, search these by position, and report the owners, so
 * callers get key-point indices or map-point ids. The arrays are members reused from call to call,
 * so one instance cannot serve two calls at once. Both factory functions end in the same class.
 */
#include "tracker/descriptors/descriptor_utils_impl.h"
#include "tracker/descriptors/key_points_with_descriptors.h"
#include "tracker/descriptors/map_descriptors.h"

#include "parameters/parameters.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"

#include <limits>

namespace slam {
namespace {

class DescriptorUtilsImpl : public DescriptorUtils {
public:
    explicit DescriptorUtilsImpl(const DescriptorProperties &properties) : properties(properties) {}

    void matchKeyPoints(const KeyPointsWithDescriptors &train, const KeyPointsWithDescriptors &query,
                        std::vector<cv::DMatch> &matches) override {
        collect(train, trainDescriptors, trainKeyPoints);
        collect(query, queryDescriptors, queryKeyPoints);
        matches.clear();
        // Without a train descriptor bestIndex would stay -1 and the lookup below would get an
        // invalid index, so an empty side leaves the matches empty.
        if (trainDescriptors.empty() || queryDescriptors.empty()) return;
        const std::size_t words = properties.descriptorSize() / 8;
        for (std::size_t q = 0; q < queryDescriptors.size(); ++q) {
            float best = std::numeric_limits<float>::infinity();
            int bestIndex = -1;
            for (std::size_t t = 0; t < trainDescriptors.size(); ++t) {
                const float d = properties.distance(queryDescriptors[q], trainDescriptors[t], words);
                // The strict comparison keeps the first of equal distances: 12, 9, 9 selects
                // position 1.
                if (d < best) {
                    best = d;
                    bestIndex = static_cast<int>(t);
                }
            }
            matches.emplace_back(static_cast<int>(q), bestIndex, -1, best);
        }
        // Positions in the flattened arrays become key-point indices. Key points with 1, 0 and 2
        // descriptors give the owners 0, 2, 2, so position 1 becomes key point 2. A query key
        // point with several descriptors therefore appears in several matches.
        for (cv::DMatch &match : matches) {
            match.queryIdx = static_cast<int>(util::at(queryKeyPoints, static_cast<std::size_t>(match.queryIdx)));
            match.trainIdx = static_cast<int>(util::at(trainKeyPoints, static_cast<std::size_t>(match.trainIdx)));
        }
    }

    void matchMapPoints(const MapDescriptors &map, int keyFrameId, const std::vector<int> &candidates,
                        std::vector<cv::DMatch> &matches, float relative) override {
        matches.clear();
        if (candidates.empty()) return;
        const float threshold = properties.distanceThreshold(map.descriptorSize(), relative);
        candidateDescriptors.clear();
        candidateOwners.clear();
        for (int candidate : candidates) {
            for (const DescriptorObservationView &view : map.descriptorObservations(candidate)) {
                // Only the pointer is stored, so the bytes must stay valid and in place until the
                // search below ends.
                candidateDescriptors.push_back(view.descriptor());
                candidateOwners.push_back(candidate);
            }
        }
        // Sized before the search because distances() writes one result per candidate descriptor
        // through the raw pointer.
        distances.resize(candidateDescriptors.size());

        // Candidates in their given order, each one's descriptors in order:
        // of equal distances the first stays.
        const std::size_t words = map.descriptorSize() / 8;
        for (int point : map.observedMapPointIds(keyFrameId)) {
            if (!map.hasDescriptorObservations(point)) continue;
            float best = std::numeric_limits<float>::infinity();
            int bestId = -1;
            for (const DescriptorObservationView &view : map.descriptorObservations(point)) {
                properties.distances(view.descriptor(), candidateDescriptors.data(), candidateDescriptors.size(), words,
                                     distances.data());
                for (std::size_t k = 0; k < distances.size(); ++k) {
                    // An observed point may itself be a candidate; skipping its own descriptors
                    // keeps it from matching itself. The minimum runs on over all observations of
                    // the point, so the result is its closest pair with another point.
                    if (distances[k] < best && candidateOwners[k] != point) {
                        best = distances[k];
                        bestId = candidateOwners[k];
                    }
                }
            }
            // The limit is inclusive: with a threshold of 50, a best of 50 is kept and 51 dropped.
            // If no other candidate had a descriptor, best is still infinity, and a finite
            // threshold keeps the id -1 from being reported.
            if (best <= threshold) matches.emplace_back(point, bestId, -1, best);
        }
    }

    // Draws nothing; the returned cv::Mat shares its pixels with the caller's image.
    cv::Mat visualize(cv::Mat image, const KeyPointsWithDescriptors &, int) override { return image; }

private:
    // Every descriptor of the set in key-point order, with its key point's index.
    static void collect(const KeyPointsWithDescriptors &keyPoints, std::vector<const std::uint8_t *> &descriptors,
                        std::vector<std::uint32_t> &owners) {
        descriptors.clear();
        owners.clear();
        for (std::size_t i = 0; i < keyPoints.size(); ++i) {
            const DescriptorRange range = keyPoints.descriptorRange(i);
            // A key point with an empty range adds no entry, which is why positions and key-point
            // indices can differ.
            for (DescriptorRange::Position p = range.begin; p != range.end; ++p) {
                descriptors.push_back(DescriptorRange::resolve(p).bytes);
                owners.push_back(static_cast<std::uint32_t>(i));
            }
        }
    }

    const DescriptorProperties &properties;
    std::vector<const std::uint8_t *> trainDescriptors;
    std::vector<const std::uint8_t *> queryDescriptors;
    std::vector<std::uint32_t> trainKeyPoints;
    std::vector<std::uint32_t> queryKeyPoints;
    std::vector<const std::uint8_t *> candidateDescriptors;
    // The map point of each candidate descriptor.
    std::vector<int> candidateOwners;
    std::vector<float> distances;
};

} // namespace

DescriptorUtils::~DescriptorUtils() = default;

std::unique_ptr<DescriptorUtils> DescriptorUtils::build(const DescriptorProperties &properties,
                                                        const odometry::ParametersSlam &parameters) {
    // The configured type is only checked here; each accepted value gets the same exhaustive
    // matcher.
    ORVANTA_ASSERT(parameters.descriptorUtilsType != odometry::ParametersSlam::DescriptorUtilsType::UNSUPPORTED, 117);
    return makeExhaustiveDescriptorUtils(properties);
}

std::unique_ptr<DescriptorUtils> makeExhaustiveDescriptorUtils(const DescriptorProperties &properties) {
    return std::make_unique<DescriptorUtilsImpl>(properties);
}

} // namespace slam
