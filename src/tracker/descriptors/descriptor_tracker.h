#ifndef ORVANTA_TRACKER_DESCRIPTORS_DESCRIPTOR_TRACKER_H
#define ORVANTA_TRACKER_DESCRIPTORS_DESCRIPTOR_TRACKER_H

// Feature tracks from key points with binary descriptors: each key point is
// followed from frame set to frame set and into the other cameras of a set
// by descriptor matching near its predicted position; surplus tracks are
// culled and geometric outliers dropped.

#include "tracker/descriptors/descriptor_store.h"
#include "tracker/frame/frame.h"
#include "tracker/records/feature.h"
#include "tracker/records/optical_flow_predictor.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace odometry {
struct FrameVisualization;
struct Parameters;
} // namespace odometry

namespace tracker {

class FeaturePublisher;

class Frame;
class RansacPipeline;

class DescriptorTracker {
public:
    // The live tracks of one frame set with their descriptors.
    struct Output {
        std::vector<Feature> features;
        // Per feature, per view: index of its key-point record and
        // descriptor in `descriptors`, -1 for a view without one.
        std::vector<std::array<std::int64_t, 2>> descriptorSlots;
        slam::DescriptorStore descriptors;
    };

    // Key-point kinds of frames.
    enum Kind : int { ORB = 1, FREAK = 2 };

    virtual ~DescriptorTracker();
    // `frames`: one per camera, in camera order.
    virtual void track(const std::vector<const Frame *> &frames, const OpticalFlowPredictor &predictor, int frameNumber,
                       Output &output, odometry::FrameVisualization *visualization) = 0;
    virtual void connectDebugAPI(FeaturePublisher &publisher) = 0;

    using RansacFactory = std::function<std::unique_ptr<RansacPipeline>(const odometry::Parameters &)>;

    // The odometry's tracker (forOdometry) spreads kept tracks over the image
    // and wants `descriptorTrackerFeatures` of them; SLAM's wants
    // `slamDescriptorTrackerFeatures`. Keeps its own copy of the record.
    static std::unique_ptr<DescriptorTracker> build(int kind, bool forOdometry,
                                                    const std::vector<OverlapRect> &overlapRects,
                                                    const odometry::Parameters &parameters);
    // The same with another source of outlier rejection.
    static std::unique_ptr<DescriptorTracker> build(int kind, bool forOdometry,
                                                    const std::vector<OverlapRect> &overlapRects,
                                                    const odometry::Parameters &parameters, RansacFactory ransac);
};

} // namespace tracker

#endif
