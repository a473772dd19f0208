#ifndef ORVANTA_TESTS_AFT_WINDOW_SLIDING_WINDOW_PART_DOUBLES_H
#define ORVANTA_TESTS_AFT_WINDOW_SLIDING_WINDOW_PART_DOUBLES_H

// Stand-ins for the sliding-window back end's components, built into a
// parts table whose calls a test reads and whose answers it chooses through
// one shared record. The key-frame creator begins a key frame for every
// sample with a frame set (ids 1, 2, ...; key frame n at x = n metres),
// and the back end, culling and aligner answer as the record says.
// Calls are tagged with the step they came in: the number of key frames
// completed so far.

#include "aft/window/sliding_window_parts.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"

#include <optional>
#include <vector>

namespace window_doubles {

struct Conversion {
    int step = 0;
    int newestKeyFrameId = -1;
    slam::SlamAft::Sample imu;
    bool tracking = false;
    bool failed = false;
};

struct PartCalls {
    // Key-frame creator.
    std::vector<slam::SlamAft::Sample> samples;
    bool refuseKeyFrames = false;
    // Begins a key frame also for a sample without a frame set.
    bool beginWithoutFrame = false;
    int nextKeyFrameId = 1;
    int completedKeyFrames = 0;
    std::optional<odometry::Parameters> creatorParameters;
    slam::DebugPublisher *creatorPublisher = nullptr;
    bool creatorIsVioSide = false;

    // SLAM back end.
    std::optional<odometry::Parameters> backEndParameters;
    slam::DebugPublisher *backEndPublisher = nullptr;
    std::vector<int> fetchSteps;
    std::vector<bool> fetchWaits;
    bool fetchFails = false;
    bool fetchApplies = false;
    std::vector<int> sendSteps;
    // The pending samples each send was handed.
    std::vector<std::size_t> sentSampleCounts;
    bool sendReturns = true;
    aft::VariableIdSet shared;
    std::vector<slam::VariableId> updated;

    // VIO map culling.
    std::optional<odometry::Parameters> cullingParameters;
    const aft::VariableIdSet *cullingShared = nullptr;
    std::vector<int> cullSteps;
    std::vector<int> resetSteps;
    bool cullFails = false;

    // The results of the frame steps that ran.
    std::vector<Conversion> conversions;
    // The VIO map, as the last frame step's result gave it.
    const slam::Map *map = nullptr;

    // Absolute-pose aligner and sample attachment.
    std::optional<odometry::Parameters> alignerParameters;
    int alignerUpdates = 0;
    // The state each update reports from this step on (0 before).
    int alignedFromStep = -1;
    util::SE3d alignment;
    // Each call attaches a sample to the key frame named here (the newest
    // when -1), at that key frame's time.
    int attachToKeyFrame = -1;
    int sampleAttachments = 0;

    aft::SlidingWindowParts parts();
    // Keeps what a frame step that ran handed back.
    void noteResult(const slam::SlamAft::FrameResult &result) {
        conversions.push_back({completedKeyFrames, result.newest->id, result.sample, result.tracking, result.failed});
        map = result.map;
    }
};

class KeyFrameCreatorDouble : public aft::KeyFrameCreator {
public:
    explicit KeyFrameCreatorDouble(PartCalls &calls) : calls(calls) {}
    bool addSample(slam::Map &map, const Sample &sample) override {
        calls.samples.push_back(sample);
        if ((!sample.hasFrame && !calls.beginWithoutFrame) || calls.refuseKeyFrames) return false;
        const int id = calls.nextKeyFrameId++;
        slam::KeyFrame &keyFrame = map.beginNewKeyFrame(id);
        keyFrame.time = sample.time;
        keyFrame.pose =
            util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(id, 0.0, 0.0), Eigen::Quaterniond::Identity());
        keyFrame.odometryPose = keyFrame.pose;
        return true;
    }
    void completeKeyFrame(slam::Map &map, const slam::FrameInput &frame) override {
        ++calls.completedKeyFrames;
        // The debug view shows only maps with camera 0.
        if (!map.hasCamera(0)) map.addCamera(0);
        map.newKeyFrame()->frameNumber = frame.frameNumber;
    }
    bool createSlamMapPoints(slam::Map &, const tracker::FrameSet &) override { return false; }
    bool isDebugMapPoint(int) const override { return false; }
    int trackIdOfMapPoint(int) const override { return -1; }

private:
    PartCalls &calls;
};

class SlamBackEndDouble : public aft::SlamBackEnd {
public:
    explicit SlamBackEndDouble(PartCalls &calls) : calls(calls) {}
    bool fetchResponses(slam::Map &, bool wait, bool &failed) override {
        calls.fetchSteps.push_back(calls.completedKeyFrames);
        calls.fetchWaits.push_back(wait);
        failed = calls.fetchFails;
        return !failed && calls.fetchApplies;
    }
    bool sendUpdates(slam::Map &, std::shared_ptr<tracker::FrameSet> &, aft::AbsolutePoseSamples &pending) override {
        calls.sendSteps.push_back(calls.completedKeyFrames);
        calls.sentSampleCounts.push_back(pending.size());
        pending.clear();
        return calls.sendReturns;
    }
    const aft::VariableIdSet &sharedVariables() const override { return calls.shared; }
    const std::vector<slam::VariableId> &updatedKeyFrames() const override { return calls.updated; }

private:
    PartCalls &calls;
};

class VioMapCullingDouble : public aft::VioMapCulling {
public:
    explicit VioMapCullingDouble(PartCalls &calls) : calls(calls) {}
    bool cull(slam::Map &) override {
        calls.cullSteps.push_back(calls.completedKeyFrames);
        return !calls.cullFails;
    }
    void resetFromMap(slam::Map &) override { calls.resetSteps.push_back(calls.completedKeyFrames); }

private:
    PartCalls &calls;
};

class AbsolutePoseAlignerDouble : public aft::AbsolutePoseAligner {
public:
    explicit AbsolutePoseAlignerDouble(PartCalls &calls) : calls(calls) {}
    std::int32_t update(const slam::Map &) override {
        ++calls.alignerUpdates;
        const bool ready = calls.alignedFromStep >= 0 && calls.completedKeyFrames >= calls.alignedFromStep;
        return ready ? ALIGNED : NOT_YET_ALIGNABLE;
    }
    util::SE3d transform() const override { return calls.alignment; }

private:
    PartCalls &calls;
};

inline aft::SlidingWindowParts PartCalls::parts() {
    aft::SlidingWindowParts table;
    table.buildKeyFrameCreator = [this](unsigned &, const odometry::Parameters &parameters, bool isVioSide,
                                        slam::DebugPublisher *publisher) {
        creatorParameters = parameters;
        creatorPublisher = publisher;
        creatorIsVioSide = isVioSide;
        return std::make_unique<KeyFrameCreatorDouble>(*this);
    };
    table.buildSlamBackEnd = [this](const odometry::Parameters &parameters, slam::DebugPublisher *publisher) {
        backEndParameters = parameters;
        backEndPublisher = publisher;
        return std::make_unique<SlamBackEndDouble>(*this);
    };
    table.buildVioMapCulling = [this](const odometry::Parameters &parameters, const aft::VariableIdSet *shared) {
        cullingParameters = parameters;
        cullingShared = shared;
        return std::make_unique<VioMapCullingDouble>(*this);
    };
    table.buildAbsolutePoseAligner = [this](const odometry::Parameters &parameters) {
        alignerParameters = parameters;
        return std::make_unique<AbsolutePoseAlignerDouble>(*this);
    };
    table.addAbsolutePoseSample = [this](const slam::Map &map, const slam::FrameInput &,
                                         aft::AbsolutePoseSamples &samples, const odometry::Parameters &) {
        ++sampleAttachments;
        const int id = attachToKeyFrame >= 0 ? attachToKeyFrame : map.keyFramesReversed().begin()->id;
        slam::AbsolutePoseSample sample;
        sample.time = 100.0 + id;
        sample.position = Eigen::Vector3d(id, 1.0, 2.0);
        samples[id] = sample;
    };
    return table;
}

} // namespace window_doubles

#endif
