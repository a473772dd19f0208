/*
 * Carries feature tracks forward from externally supplied records instead of searching images.
 * Tracking looks up each feature's source identifier in the new records and copies the position
 * and, for a depth frame, the depth; detection turns the remaining records into new features. Both
 * share the index of identifiers that tracking fills, so tracking has to run before detection for
 * known identifiers to be left out.
 */
#include "tracker/tracking/pre_tracked_tracker.h"

#include "tracker/consensus/shuffle.h"
#include "tracker/frame/frame.h"
#include "tracker/frame/frame_set.h"
#include "tracker/frame/image.h"
#include "util/base/checked_access.h"

#include <absl/container/btree_map.h>

#include <random>

namespace tracker {
namespace {

// The frame carrying the external features, and its depth when it is a
// depth frame (null otherwise, or when the depth frame has no depth).
struct Source {
    const Frame *frame = nullptr;
    const DepthFrame *depth = nullptr;
    bool depthCase = false;

    const std::vector<orvanta::MonocularFeature> &records() const { return frame->monoFeatures; }
    // A depth case without its depth image is unusable for tracking, while detection only asks for
    // a frame and then gives its features depth -1.
    bool usable() const { return frame && !records().empty() && (!depthCase || depth); }
    float depthAt(float x, float y) const { return depth ? depth->getDistance({x, y}) : -1.0f; }
};

Source sourceOf(const FrameSet &frameSet) {
    Source source;
    source.depthCase = frameSet.hasPreTrackedDepthFrame();
    source.frame = source.depthCase ? frameSet.getPreTrackedDepthFrame() : frameSet.getPreTrackedFrame();
    if (source.depthCase && source.frame) source.depth = source.frame->depthFrame.get();
    return source;
}

class PreTrackedImpl final : public PreTracked {
public:
    void track(const Tracker::Input &input, const std::shared_ptr<FrameSet> &, const std::vector<Feature> &,
               std::vector<Feature> &features, odometry::FrameVisualization *) override {
        const Source source = sourceOf(*input.frameSet);
        // Returning before the maps are cleared leaves the features and the index of the last
        // usable frame set as they were.
        if (!source.usable()) return;
        const auto &records = source.records();
        recordIndexBySourceId.clear();
        // If an identifier is listed twice, the later record overwrites the earlier index.
        for (std::size_t i = 0; i < records.size(); ++i) recordIndexBySourceId[records[i].id] = i;
        featureIndexBySourceId.clear();
        for (std::size_t j = 0; j < features.size(); ++j) {
            Feature &feature = features[j];
            // Features are indexed before the validity check, so detection does not offer the
            // identifier of a lost one again as new.
            featureIndexBySourceId[feature.sourceId] = j;
            if (!feature.isValidView(0)) continue;
            const auto found = recordIndexBySourceId.find(feature.sourceId);
            if (found == recordIndexBySourceId.end()) {
                feature.status[0] = Feature::LOST;
                continue;
            }
            const orvanta::MonocularFeature &record = util::at(records, found->second);
            feature.status[0] = Feature::TRACKED;
            feature.point[0] = {record.point.x, record.point.y};
            if (source.depthCase) feature.depth = source.depthAt(record.point.x, record.point.y);
        }
    }

    void detect(const Tracker::Input &input, const std::vector<Feature> &, std::vector<Feature> &newFeatures, int,
                odometry::FrameVisualization *) override {
        newFeatures.clear();
        const Source source = sourceOf(*input.frameSet);
        if (!source.frame) return;
        for (const orvanta::MonocularFeature &record : source.records()) {
            // With 4 and 7 indexed and records 4, 7 and 9, only 9 becomes a feature.
            if (featureIndexBySourceId.count(record.id)) continue;
            Feature feature;
            feature.sourceId = record.id;
            feature.status = {{Feature::TRACKED, Feature::NO_VIEW}};
            // Only the first view exists; frame index -1 goes with the absent second view.
            feature.frameIndex = {{0, -1}};
            feature.point[0] = {record.point.x, record.point.y};
            // Without a depth image there is no depth to read.
            if (source.depthCase) feature.depth = source.depthAt(record.point.x, record.point.y);
            newFeatures.push_back(feature);
        }
        shuffleRange(newFeatures.begin(), newFeatures.end(), engine);
    }

private:
    std::mt19937 engine; // default seed 5489, not the configured one
    absl::btree_map<int, std::size_t> featureIndexBySourceId;
    absl::btree_map<int, std::size_t> recordIndexBySourceId;
};

} // namespace

PreTracked::~PreTracked() = default;

std::unique_ptr<PreTracked> PreTracked::build(const FrameSet &) { return std::make_unique<PreTrackedImpl>(); }

} // namespace tracker
