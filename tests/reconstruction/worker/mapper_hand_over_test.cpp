// The mapper's hand-over to dense reconstruction: what reaches it while a
// build runs, and the colour frame kept for texturing.

#include "reconstruction/worker/mapper_hand_over.h"
#include "reconstruction/worker/reconstruction.h"
#include "support/reconstruction_scenes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace reconstruction {
namespace {

// Records the calls; busy as told.
class RecordingReconstruction : public Reconstruction {
public:
    void updateKeyFrames(std::shared_ptr<orvanta::mapping::MapperOutput>) override { calls.push_back("update"); }
    void addKeyFrame(const orvanta::mapping::KeyFrame &keyFrame) override {
        calls.push_back("add " + std::to_string(keyFrame.id));
    }
    std::shared_ptr<const Mesh> getMesh() override { return nullptr; }
    bool isBusy() override { return busy; }
    void waitUntilIdle() override {
        calls.push_back("wait");
        busy = false;
    }

    bool busy = false;
    std::vector<std::string> calls;
};

std::shared_ptr<orvanta::mapping::MapperOutput> twoKeyFrames(bool finalMap) {
    const test::SphereSurface sphere(Eigen::Vector3d::Zero(), 1.0);
    test::KeyFrameOptions options;
    options.width = 8;
    options.height = 6;
    std::vector<std::shared_ptr<orvanta::mapping::KeyFrame>> keyFrames;
    for (std::int64_t id : {3, 9}) {
        keyFrames.push_back(
            test::makeKeyFrame(id, sphere, test::lookAt(Eigen::Vector3d(3, 0, 0), sphere.centre), options));
    }
    return test::mapperOutput(keyFrames, finalMap);
}

TEST(MapperHandOver, WhileBuildingOnlyAFinalOutputWithAMeshPathWaitsAndIsHandedOver) {
    struct Case {
        bool busy;
        bool finalMap;
        bool meshPath;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases{
        {false, false, false, {"update"}}, {false, true, true, {"update"}}, {true, false, false, {}},
        {true, false, true, {}},           {true, true, false, {}},         {true, true, true, {"wait", "update"}},
    };
    for (const Case &c : cases) {
        RecordingReconstruction reconstruction;
        reconstruction.busy = c.busy;
        HandOverSettings settings;
        settings.hasMeshOutputPath = c.meshPath;
        handOverMapperOutput(reconstruction, settings, twoKeyFrames(c.finalMap));
        EXPECT_EQ(reconstruction.calls, c.calls) << c.busy << c.finalMap << c.meshPath;
    }
}

TEST(MapperHandOver, WithTexturingTheNewestKeyFrameIsKeptFirstEvenWhileBuilding) {
    for (bool busy : {false, true}) {
        RecordingReconstruction reconstruction;
        reconstruction.busy = busy;
        HandOverSettings settings;
        settings.texturing = true;
        handOverMapperOutput(reconstruction, settings, twoKeyFrames(false));
        const std::vector<std::string> expected = busy ? std::vector<std::string>{"add 9"}
                                                       : std::vector<std::string>{"add 9", "update"};
        EXPECT_EQ(reconstruction.calls, expected);
    }
    RecordingReconstruction reconstruction;
    HandOverSettings settings;
    settings.texturing = true;
    handOverMapperOutput(reconstruction, settings, test::mapperOutput({}));
    EXPECT_EQ(reconstruction.calls, std::vector<std::string>{"update"}) << "an empty map has no newest key frame";
}

} // namespace
} // namespace reconstruction
