// The hand-over of the published map to dense reconstruction: what reaches
// it while a build runs, and the colour image kept for texturing.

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
    // Only the fact of the call is recorded, not the map, so the tests compare which calls came
    // and in what order.
    void updateKeyFrames(std::shared_ptr<const MapRecord>) override { calls.push_back("update"); }
    void addKeyFrame(const KeyFrameRecord &keyFrame, const std::shared_ptr<const util::Bitmap> &image) override {
        // The id and the presence of an image end up in one string: key frame 9 with an image
        // gives "add 9 with image", and a null image leaves the suffix off.
        calls.push_back("add " + std::to_string(keyFrame.id) + (image ? " with image" : ""));
    }
    std::shared_ptr<const Mesh> getMesh() override { return nullptr; }
    bool isBusy() override { return busy; }
    void waitUntilIdle() override {
        calls.push_back("wait");
        // Waiting ends the busy state, as a finished build would, so a hand-over that waits first
        // finds the reconstruction idle afterwards.
        busy = false;
    }

    bool busy = false;
    std::vector<std::string> calls;
};

// Key frame 9 is new: the map holds its colour image.
std::shared_ptr<MapRecord> twoKeyFrames(bool finalMap) {
    const test::SphereSurface sphere(Eigen::Vector3d::Zero(), 1.0);
    test::KeyFrameOptions options;
    options.width = 8;
    options.height = 6;
    options.colourImage = true;
    std::vector<KeyFrameInput> keyFrames;
    for (std::int64_t id : {3, 9}) {
        keyFrames.push_back(
            test::makeKeyFrame(id, sphere, test::lookAt(Eigen::Vector3d(3, 0, 0), sphere.centre), options));
    }
    // Key frame 3 loses its image again because the options gave one to both; only key frame 9 may
    // count as new.
    keyFrames.front().colourImage = nullptr;
    return test::mapRecord(keyFrames, finalMap);
}

TEST(MapHandOver, WhileBuildingOnlyAFinalOutputWithAMeshPathWaitsAndIsHandedOver) {
    struct Case {
        bool busy;
        bool finalMap;
        bool meshPath;
        std::vector<std::string> calls;
    };
    // Both idle rows expect a plain update with no wait. The four busy rows cover every mix of
    // final map and mesh path, and only the last one may block; the others must leave no call at
    // all, not even a wait.
    const std::vector<Case> cases{
        {false, false, false, {"update"}}, {false, true, true, {"update"}}, {true, false, false, {}},
        {true, false, true, {}},           {true, true, false, {}},         {true, true, true, {"wait", "update"}},
    };
    for (const Case &c : cases) {
        // A new recorder for each case keeps the calls of one row out of the next.
        RecordingReconstruction reconstruction;
        reconstruction.busy = c.busy;
        HandOverSettings settings;
        settings.hasMeshOutputPath = c.meshPath;
        handOverMap(reconstruction, settings, twoKeyFrames(c.finalMap));
        EXPECT_EQ(reconstruction.calls, c.calls) << c.busy << c.finalMap << c.meshPath;
    }
}

TEST(MapHandOver, WithTexturingTheNewestKeyFrameIsKeptFirstEvenWhileBuilding) {
    for (bool busy : {false, true}) {
        RecordingReconstruction reconstruction;
        reconstruction.busy = busy;
        HandOverSettings settings;
        settings.texturing = true;
        handOverMap(reconstruction, settings, twoKeyFrames(false));
        // The map is not final, so a busy reconstruction gets no update; the key frame must still
        // arrive, since its image is wanted for texturing. When idle, the add has to come before
        // the update.
        const std::vector<std::string> expected = busy ? std::vector<std::string>{"add 9 with image"}
                                                       : std::vector<std::string>{"add 9 with image", "update"};
        EXPECT_EQ(reconstruction.calls, expected);
    }
    // A newest key frame that is not new comes without image.
    std::shared_ptr<MapRecord> later = twoKeyFrames(false);
    // Both key frames stay in the map; only the list of new images is emptied, so key frame 9 is
    // still the newest and is added without its image.
    later->newColourImages.clear();
    RecordingReconstruction afterwards;
    HandOverSettings texturing;
    texturing.texturing = true;
    handOverMap(afterwards, texturing, later);
    EXPECT_EQ(afterwards.calls, (std::vector<std::string>{"add 9", "update"}));
    RecordingReconstruction reconstruction;
    HandOverSettings settings;
    settings.texturing = true;
    // With no key frames there is nothing to add, yet the empty map itself is still handed over.
    handOverMap(reconstruction, settings, test::mapRecord({}));
    EXPECT_EQ(reconstruction.calls, std::vector<std::string>{"update"}) << "an empty map has no newest key frame";
}

} // namespace
} // namespace reconstruction
