#ifndef ORVANTA_TESTS_SUPPORT_SLAM_PART_DOUBLES_H
#define ORVANTA_TESTS_SUPPORT_SLAM_PART_DOUBLES_H

// Stand-ins for the SLAM pipeline's optional parts, so that pipeline tests
// see which of their operations ran and choose their answers: a point-cloud
// registration that counts each kind of request and rejects every one, and a
// landmark localiser that answers from a script. The state lives in records
// the test keeps, so it stays readable after the pipeline built the double.

#include "slam/registration/icp.h"
#include "slam/relocalization/landmark_localizer.h"

namespace test {

struct IcpCalls {
    int odometryLinkRefinements = 0;
    int loopClosureRefinements = 0;
    int proximitySearches = 0;

    int total() const { return odometryLinkRefinements + loopClosureRefinements + proximitySearches; }
};

// Every registration fails, so nothing it returns moves the map.
class RejectingIcp : public slam::ICP {
public:
    explicit RejectingIcp(IcpCalls &calls) : calls(calls) {}
    Result compute(const slam::KeyFrame &, const slam::KeyFrame &, const float[18], float, float, bool) override {
        return {};
    }
    Result refineVioTransform(const slam::Map &, const slam::KeyFrame &, const slam::KeyFrame &) override {
        ++calls.odometryLinkRefinements;
        return {};
    }
    Result refineLoopClosureTransform(const slam::Map &, const slam::KeyFrame &, const slam::KeyFrame &,
                                      const util::SE3d &) override {
        ++calls.loopClosureRefinements;
        return {};
    }
    Result proximityDetection(const slam::Map &, const slam::KeyFrame *&candidate, const slam::KeyFrame &) override {
        ++calls.proximitySearches;
        candidate = nullptr;
        return {};
    }

private:
    IcpCalls &calls;
};

struct LandmarkLocalizerScript {
    bool aligned = true;
    bool localizes = false;
    // How many of the next reset questions are answered yes.
    int resetsToAsk = 0;
    int localizeCalls = 0;
    int resetQuestions = 0;
};

class ScriptedLandmarkLocalizer : public slam::LandmarkLocalizer {
public:
    explicit ScriptedLandmarkLocalizer(LandmarkLocalizerScript &script) : script(script) {}
    bool isAligned() override { return script.aligned; }
    bool localize(slam::Map &, slam::ReRecognition::Result &) override {
        ++script.localizeCalls;
        return script.localizes;
    }
    bool shouldReset(const slam::Map &) override {
        ++script.resetQuestions;
        if (script.resetsToAsk <= 0) return false;
        --script.resetsToAsk;
        return true;
    }

private:
    LandmarkLocalizerScript &script;
};

} // namespace test

#endif
