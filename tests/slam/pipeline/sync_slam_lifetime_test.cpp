// Building the classic pipeline (refusals of missing parts and of a map load
// without a fixed map), loading a saved map, and what the pipeline leaves
// behind when it goes: the dropped newest key frames, the saved map, the JSON
// export, the final optimisation, and failures reported without throwing.

#include "slam/map/map_file.h"

#include "slam/pipeline/pipeline_walk.h"
#include "support/exception_message.h"
#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using test::walkInput;

// Both helpers go through map files, so a test judges a session by what it left on disk after it
// was destroyed, not by the live pipeline.
class SlamLifetimeOnWalk : public test::PipelineOnWalk {
protected:
    // A map of key frames 1..count from frames 0, 8, 16, ... with nothing
    // redundant and nothing dropped, saved at `path`.
    void saveWalkMap(const std::string &path, std::size_t count) {
        std::vector<std::size_t> frames;
        // Frames are eight apart: a count of 5 takes frames 0, 8, 16, 24 and 32, which become key
        // frames 1 to 5.
        for (std::size_t k = 0; k < count; ++k) frames.push_back(8 * k);
        // The base name must be spelled out, because this class's own saveWalkMap hides the one
        // that takes a frame list. The assertion proves that no frame was skipped or dropped; when
        // it fails it leaves only this helper, and the calling test runs on.
        ASSERT_EQ(PipelineOnWalk::saveWalkMap(path, frames), count);
    }

    static std::vector<int> keyFrameIdsOf(const std::string &path) {
        const auto map = slam::Map::build();
        slam::loadMap(*map, path, false);
        std::vector<int> ids;
        // Ids come out in the map's own iteration order, and the tests compare them with ascending
        // lists without sorting first.
        for (const slam::KeyFrame &keyFrame : map->keyFrames()) ids.push_back(keyFrame.id);
        return ids;
    }
};

// Each case changes one setting on a fresh copy of the parameters, so a refusal can come only from
// that setting. The whole text is compared, which means a reworded message has to be changed here
// too.
TEST_F(SlamLifetimeOnWalk, SettingsThatNeedAMissingPartAreRefusedWhenThePipelineIsBuilt) {
    struct Case {
        std::string name;
        // A plain function pointer is enough because the lambdas in the table capture nothing; one
        // with a capture would not convert to it.
        void (*set)(odometry::Parameters &);
        std::string error;
    };
    const std::vector<Case> cases = {
        {"AprilTags", [](odometry::Parameters &p) { p.slam.useAprilTags = true; },
         "Orvanta error: The AprilTag detector is not available in this build."},
        {"landmarks", [](odometry::Parameters &p) { p.slam.useLandmarks = true; },
         "Orvanta error: The landmark localizer is not available in this build."},
        {"reconstruction", [](odometry::Parameters &p) { p.slam.useReconstruction = true; },
         "Orvanta error: The dense reconstruction is not available in this build."},
        {"multiway", [](odometry::Parameters &p) { p.slam.multiwayRegistration = true; },
         "Orvanta error: The multi-way registration is not available in this build."},
        {"final multiway", [](odometry::Parameters &p) { p.slam.finalMultiwayRegistration = true; },
         "Orvanta error: The multi-way registration is not available in this build."},
        {"ICP", [](odometry::Parameters &p) { p.slam.icpEnabled = true; },
         "Orvanta error: icpEnabled=true but SDK built without ICP support!"},
        {"load without fixed map", [](odometry::Parameters &p) { p.slam.mapLoadPath = "map.bin"; },
         "Orvanta error: mapLoadPath requires: -fixedMap"},
    };
    // The test writes no map.bin. The load case still expects the message about fixedMap, so that
    // setting has to be checked before the file is read.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p = parameters();
        c.set(p);
        EXPECT_EQ(errorOf([&] { build(p); }), c.error);
    }
    // A session with a mapper callback asks for a mapper.
    EXPECT_EQ(errorOf([&] {
                  slam::SyncSlamImpl::build(parameters(), walkInput(*walk, 0, 0), true, nullptr, doubles.parts());
              }),
              "Orvanta error: The mapper is not available in this build.");
}

// Counts its calls and checks that the step began the key frame first.
class CountingAprilTag : public slam::AprilTag {
public:
    // The counters belong to the test and are held by reference, because the pipeline owns this
    // object and destroys it. They must be declared before the pipeline and outlive it.
    CountingAprilTag(int &calls, int &withoutPendingKeyFrame)
        : calls(calls), withoutPendingKeyFrame(withoutPendingKeyFrame) {}
    void process(const tracker::FrameSet &, slam::Map &map) override {
        ++calls;
        // A missing pending key frame is counted rather than asserted here, and the test expects
        // the count to be zero once the steps are done.
        if (!map.newKeyFrame()) ++withoutPendingKeyFrame;
    }

private:
    int &calls;
    int &withoutPendingKeyFrame;
};

// The same table is built with the switch off and on. Off, neither builder may run; on, each runs
// once for the whole session, while process runs once for each of the three steps.
TEST_F(SlamLifetimeOnWalk, AprilTagsRunOnEveryStepOnlyWhenSwitchedOn) {
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on);
        int built = 0, calls = 0, withoutPendingKeyFrame = 0, optimizersBuilt = 0;
        slam::SlamParts table = parts();
        // The builder only counts and hands back a null optimiser, which is enough because the
        // April tag double drops the result at once.
        table.buildMapOptimizer = [&](const odometry::Parameters &) {
            ++optimizersBuilt;
            return std::unique_ptr<slam::MapOptimizer>();
        };
        table.buildAprilTag = [&](const odometry::Parameters &, slam::DebugPublisher *,
                                  const slam::AprilTag::MapOptimizerBuilder &buildMapOptimizer) {
            ++built;
            // The component gets the table's map optimiser builder.
            buildMapOptimizer(parameters());
            return std::make_unique<CountingAprilTag>(calls, withoutPendingKeyFrame);
        };
        odometry::Parameters p = parameters();
        p.slam.useAprilTags = on;
        slam::SyncSlamImpl pipeline(p, walkInput(*walk, 0, 0), false, nullptr, table);
        slam::Slam::Result result;
        stepThrough(pipeline, {0, 8, 16}, result);
        EXPECT_EQ(built, on ? 1 : 0);
        EXPECT_EQ(optimizersBuilt, on ? 1 : 0);
        EXPECT_EQ(calls, on ? 3 : 0);
        EXPECT_EQ(withoutPendingKeyFrame, 0);
    }
    // Switched on, the refinement's optimiser must be in the table.
    slam::SlamParts table = parts();
    // This table is a fresh one, without the counting optimiser builder that the loop put into its
    // own. The April tag builder is present, so the expected refusal can only be about the
    // optimiser.
    table.buildAprilTag = [](const odometry::Parameters &, slam::DebugPublisher *,
                             const slam::AprilTag::MapOptimizerBuilder &) { return std::unique_ptr<slam::AprilTag>(); };
    odometry::Parameters p = parameters();
    p.slam.useAprilTags = true;
    EXPECT_EQ(errorOf([&] { slam::SyncSlamImpl(p, walkInput(*walk, 0, 0), false, nullptr, table); }),
              "Orvanta error: The map optimizer is not available in this build.");
}

// The ids 3 and 41 leave a gap on purpose. The next id has to be 42, one past the largest, and
// neither 4, the first free one, nor 2, which a count of the points would give.
TEST_F(SlamLifetimeOnWalk, ALoadedMapContinuesTheMapPointIdsAfterItsLargest) {
    ScratchFolder folder;
    const std::string path = folder.file("map.bin");
    {
        const auto map = slam::Map::build();
        // The map needs a key frame as well as points, since a load refuses one without the other.
        // Id 5 instead of 1 shows that numbering goes on from the loaded key frame.
        map->addKeyFrame(5).time = 1.0;
        map->addMapPoint(3);
        map->addMapPoint(41);
        slam::saveMap(*map, path);
    }
    odometry::Parameters p = parameters();
    p.slam.mapLoadPath = path;
    // A load path is refused unless the map is fixed, so these two settings go together wherever a
    // test loads a map.
    p.slam.fixedMap = true;
    auto pipeline = build(p);
    EXPECT_EQ(pipeline->nextNewMapPointId(), 42u);
    EXPECT_FALSE(pipeline->isTracking());

    // The next key frame continues after the loaded one.
    slam::Slam::Result result;
    pipeline->step(walkInput(*walk, 0, 0), result);
    for (const slam::KeyFrame &keyFrame : pipeline->slamMap().keyFrames())
        EXPECT_TRUE(keyFrame.id == 5 || keyFrame.id > 5);
    for (const slam::MapPoint &point : pipeline->slamMap().mapPoints()) {
        // Point 41 is the loaded one and new points lie above it. An id from 4 to 40 would mean
        // that the gap had been filled.
        EXPECT_TRUE(point.id == 3 || point.id >= 41) << point.id;
    }
}

// Each case saves a map that is wrong in one way and then expects the build to fail with the
// file's path followed by the reason. The path contains the case's name, so a message about
// another case's file would not match.
TEST_F(SlamLifetimeOnWalk, ALoadedMapTheSessionCannotWorkWithIsRefusedWithWhatIsWrong) {
    ScratchFolder folder;
    struct Case {
        const char *name;
        bool keyFrame;
        bool mapPoint;
        // 0: none.
        std::uint64_t descriptorBytes;
        const char *error;
    };
    // The session's ORB descriptors have 32 bytes: shorter ones would be
    // compared past their end.
    const Case cases[] = {
        {"key-frames", true, false, 0, "it has key frames but no map points"},
        {"points", false, true, 0, "it has map points but no key frames"},
        {"short-descriptors", true, true, 8, "its descriptors have 8 bytes, this session's have 32"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.file(std::string(c.name) + ".bin");
        const auto map = slam::Map::build();
        if (c.keyFrame) map->addKeyFrame(1);
        if (c.mapPoint) map->addMapPoint(1);
        // Only the case with both halves can link them: key frame 1 and map point 1 exist by now,
        // and the observation joins the two.
        if (c.keyFrame && c.mapPoint) {
            map->addCamera(0).model = slam::Camera::Model::create(0, nullptr, 0);
            map->addObservation(1, 1).measurements.push_back({0, 0.1f, 0.2f});
        }
        const std::vector<std::uint8_t> descriptor(c.descriptorBytes, 7);
        // With 0 bytes no descriptor is stored, so the first two cases are refused for the missing
        // half alone. In the last case only the length of 8 matters, not the fill value.
        if (c.descriptorBytes > 0)
            map->addDescriptorObservation(1, slam::DescriptorObservationBase{}, descriptor.data(), descriptor.size());
        slam::saveMap(*map, path);
        odometry::Parameters p = parameters();
        p.slam.mapLoadPath = path;
        p.slam.fixedMap = true;
        EXPECT_EQ(errorOf([&] { build(p); }), "Orvanta error: failed to read map from " + path + ": " + c.error);
    }
}

TEST_F(SlamLifetimeOnWalk, ShutdownDropsTheNewestKeyFramesThenSavesAndExports) {
    struct Case {
        std::size_t keyFrames;
        std::vector<int> saved;
    };
    // Shutdown takes off the three newest key frames: of 1 to 5 it leaves 1 and 2. With only two
    // there is nothing left, yet both files must still be written, the map loadable and the export
    // without entries.
    const std::vector<Case> cases = {{5, {1, 2}}, {2, {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keyFrames);
        ScratchFolder folder;
        odometry::Parameters p = parameters();
        // With a distance of zero no key frame goes as redundant during the steps. The count
        // asserted before shutdown relies on this, and so do the ids expected after it.
        p.slam.redundancyDistance = 0.0f;
        p.slam.mapSavePath = folder.file("map.bin");
        p.slam.mapJsonPath = folder.file("map.json");
        {
            // The pipeline lives in its own block because its destructor does the dropping, saving
            // and exporting; the files can be read only after the block ends.
            auto pipeline = build(p);
            slam::Slam::Result result;
            std::vector<std::size_t> frames;
            for (std::size_t k = 0; k < c.keyFrames; ++k) frames.push_back(8 * k);
            stepThrough(*pipeline, frames, result);
            ASSERT_EQ(pipeline->slamMap().keyFrameCount(), c.keyFrames);
        }
        EXPECT_EQ(keyFrameIdsOf(p.slam.mapSavePath), c.saved);
        ASSERT_TRUE(std::filesystem::exists(p.slam.mapJsonPath));
        // The export lists the saved key frames.
        std::ifstream json(p.slam.mapJsonPath);
        const std::string text((std::istreambuf_iterator<char>(json)), std::istreambuf_iterator<char>());
        std::size_t entries = 0;
        // Entries are counted by their quoted id key, without parsing the JSON. The count holds
        // only while each key frame writes that key once and nothing else in the export uses it.
        for (std::size_t at = text.find("\"id\""); at != std::string::npos; at = text.find("\"id\"", at + 1)) {
            ++entries;
        }
        EXPECT_EQ(entries, c.saved.size()) << text;
    }
}

TEST_F(SlamLifetimeOnWalk, FinalOptimisationRunsOnlyWhenTheMapIsKept) {
    struct Case {
        bool savePath;
        bool finalBa;
        std::size_t globalRuns;
    };
    // A final optimisation without a save path would work on a map nobody keeps, so the first case
    // expects no run. With both set, two rounds give two global runs.
    const std::vector<Case> cases = {{false, true, 0}, {true, false, 0}, {true, true, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.savePath) + std::to_string(c.finalBa));
        ScratchFolder folder;
        odometry::Parameters p = parameters();
        p.slam.finalBa = c.finalBa;
        p.slam.finalBaRounds = 2;
        if (c.savePath) p.slam.mapSavePath = folder.file("map.bin");
        // The doubles belong to the fixture and are shared by the cases, so runs left from the
        // case before would be counted again.
        doubles.bundleAdjuster.runs.clear();
        {
            auto pipeline = build(p);
            slam::Slam::Result result;
            stepThrough(*pipeline, {0, 10}, result);
        }
        EXPECT_EQ(doubles.bundleAdjuster.runs, std::vector<std::string>(c.globalRuns, "global"));
    }
}

// The session is told too, so that a run whose map was lost can fail.
TEST_F(SlamLifetimeOnWalk, AFailingSaveIsReportedAsAnErrorLineToTheSessionAndTheExportStillRuns) {
    ScratchFolder folder;
    odometry::Parameters p = parameters();
    // Nothing creates missing-folder, so opening the file fails with ENOENT, whose text is
    // expected in the message below.
    p.slam.mapSavePath = folder.file("missing-folder/map.bin");
    p.slam.mapJsonPath = folder.file("map.json");
    std::vector<std::string> told;
    slam::SlamParts table = parts();
    // The callback fires while the pipeline is being destroyed, so the vector it fills is declared
    // before the pipeline and outlives it.
    table.reportSaveFailure = [&](const std::string &message) { told.push_back(message); };
    auto pipeline = std::make_unique<slam::SyncSlamImpl>(p, walkInput(*walk, 0, 0), false, nullptr, table);
    slam::Slam::Result result;
    stepThrough(*pipeline, {0, 10}, result);
    // Capture starts after the steps, so the text holds only what shutdown prints.
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(pipeline.reset());
    const std::string errors = testing::internal::GetCapturedStderr();
    // The same failure text is expected twice under different prefixes: "Orvanta ERROR: " on the
    // error stream and "Orvanta error: " in the message to the session.
    const std::string failure = "failed to write map to " + p.slam.mapSavePath + ": " + std::strerror(ENOENT);
    EXPECT_NE(errors.find("Orvanta ERROR: " + failure), std::string::npos) << errors;
    EXPECT_EQ(told, std::vector<std::string>{"Orvanta error: " + failure});
    EXPECT_TRUE(std::filesystem::exists(p.slam.mapJsonPath));
}

// A fixed-map session saved back to its load path keeps every loaded key
// frame: shutdown drops only key frames made in the session.
TEST_F(SlamLifetimeOnWalk, AFixedMapSavedBackToItsLoadPathKeepsItsKeyFrames) {
    ScratchFolder folder;
    const std::string path = folder.file("map.bin");
    saveWalkMap(path, 5);
    ASSERT_EQ(keyFrameIdsOf(path), (std::vector<int>{1, 2, 3, 4, 5}));

    odometry::Parameters p = parameters();
    p.slam.mapLoadPath = path;
    p.slam.mapSavePath = path;
    p.slam.fixedMap = true;
    p.slam.reRecognitionMinSeparation = 0;
    {
        auto pipeline = build(p, 4);
        slam::Slam::Result result;
        // The session's frames fall between those of the map, which were 0, 8, 16, 24 and 32, so
        // it never steps on a frame the map was made from.
        stepThrough(*pipeline, {4, 12, 20, 28, 36}, result);
    }
    const std::vector<int> ids = keyFrameIdsOf(path);
    // This must stop the test when it fails: the comparison below takes the first five ids and
    // would run past the end of a shorter list. Key frames of the session that were kept may
    // follow them, so the rest is not compared.
    ASSERT_GE(ids.size(), 5u);
    EXPECT_EQ(std::vector<int>(ids.begin(), ids.begin() + 5), (std::vector<int>{1, 2, 3, 4, 5}));
}

} // namespace
