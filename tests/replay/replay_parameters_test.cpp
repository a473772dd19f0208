/*
 * Checks how the settings of a replay are merged from the recording's folder, the caller's YAML
 * and JSON, the arguments and the builder. Each test fills a builder and its session data, settles
 * them once and reads the resulting parameters. Settling also changes the session: it receives the
 * merged record and the folder's text, so both sides work from the same settings.
 */
#include "api/session/builder_data.h"
#include "parameters/command_line_parameters.h"
#include "replay/session/replay_builder_data.h"
#include "replay/session/replay_parameters.h"
#include "support/exception_message.h"
#include "support/scratch_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using testing::HasSubstr;

struct Settled {
    // Shared with the builder inside `data`, so changes made here reach it. It has to be declared
    // first, because `data` is initialised from it.
    std::shared_ptr<api::BuilderData> session = std::make_shared<api::BuilderData>();
    replay::ReplayBuilderData data;
    explicit Settled(const std::string &folder) : data(folder, orvanta::Vio::Builder(session)) {}
    replay::ReplayParameters settle() { return replay::settleReplayParameters(data, *session); }
};

TEST(ReplayParameters, LaterSourcesWin) {
    ScratchFolder folder;
    folder.write("vio_config.yaml", "replayQueueSize: 1\nframeQueueSize: 11\ncameraFps: 7\nmaxFeatures: 101\n");
    Settled s(folder.str());
    s.session->configurationYaml = "replayQueueSize: 2\nframeQueueSize: 12\ncameraFps: 8\n";
    // Each key is set up to a different level, so one run shows the whole order: folder, then
    // YAML, then JSON, then arguments. The queue size of 4 comes from the argument, 13 from JSON,
    // 8 from YAML and 101 from the folder.
    s.session->configurationJson = R"({"replayQueueSize": "3", "frameQueueSize": "13"})";
    s.data.arguments = {"replay", "-replayQueueSize=4"};
    s.data.targetFrameRate = 5; // below every configuration source
    const auto settled = s.settle();
    const odometry::Parameters &p = settled.record->parameters;
    EXPECT_EQ(p.core.replayQueueSize, 4);
    EXPECT_EQ(p.core.frameQueueSize, 13u);
    EXPECT_EQ(p.tracker.cameraFps, 8);
    EXPECT_EQ(p.tracker.maxFeatures, 101);
    // The session gets this very record and the folder text before its own.
    EXPECT_EQ(s.session->commandLineParameters, settled.record);
    // The folder text must stand at position 0, ahead of the caller's own text, for the later
    // values to win.
    EXPECT_EQ(s.session->configurationYaml.find("replayQueueSize: 1"), 0u);
    EXPECT_NE(s.session->configurationYaml.find("replayQueueSize: 2"), std::string::npos);
}

TEST(ReplayParameters, FolderFileIsFoundInTheParentAndCanBeIgnored) {
    ScratchFolder parent;
    parent.write("vio_config.yaml", "replayQueueSize: 9\n");
    parent.write("recording/data.jsonl", "");
    for (bool ignore : {false, true}) {
        Settled s(parent.file("recording"));
        s.data.ignoreFolderConfiguration = ignore;
        // No source sets the key when the folder file is ignored, so 4 is the built-in default.
        EXPECT_EQ(s.settle().record->parameters.core.replayQueueSize, ignore ? 4 : 9);
    }
}

TEST(ReplayParameters, ReplaysRunBlockingUnlessLive) {
    ScratchFolder folder;
    for (bool live : {false, true}) {
        Settled s(folder.str());
        s.session->configurationYaml = std::string("vioThread: true\nliveReplay: ") + (live ? "true" : "false") + "\n";
        // The settled result is a temporary, but the session in `s` keeps the same record alive,
        // so the reference stays valid.
        const odometry::Parameters &p = s.settle().record->parameters;
        // The YAML asks for the thread in both runs; without live replay that request is
        // overruled.
        EXPECT_EQ(p.core.vioThread, live);
        EXPECT_EQ(p.core.outputQueueDropOldest, live);
        EXPECT_EQ(p.slam.slamResultsWhenReady, live);
    }
}

TEST(ReplayParameters, TheRecordingCannotChooseWhereTheEngineWrites) {
    ScratchFolder folder;
    folder.write("vio_config.yaml", "mapSavePath: /tmp/evil.bin\nmapJsonPath: /tmp/evil.json\n"
                                    "calibrationResultPath: /etc/x\nmeshSavePath: /tmp/m.obj\nmapViewPath: /tmp/v\n"
                                    "trackLogPath: /tmp/t\n"
                                    "maxFeatures: 99\n");
    Settled s(folder.str());
    // The same key also stands in the folder file, so this shows that a path is judged by its
    // source and not by its name.
    s.session->configurationYaml = "mapJsonPath: mine.json\n";
    testing::internal::CaptureStderr();
    const odometry::Parameters &p = s.settle().record->parameters;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.slam.mapSavePath, "");
    EXPECT_EQ(p.slam.calibrationResultPath, "");
    EXPECT_EQ(p.slam.meshSavePath, "");
    EXPECT_EQ(p.slam.mapViewPath, "");
    EXPECT_EQ(p.tracker.trackLogPath, "");
    EXPECT_EQ(p.slam.mapJsonPath, "mine.json") << "the caller's own choice stands";
    EXPECT_EQ(p.tracker.maxFeatures, 99) << "other keys of the folder still apply";
    EXPECT_THAT(err, HasSubstr("Orvanta WARN: Ignoring mapSavePath from the recording's configuration"));
    EXPECT_THAT(err, HasSubstr("calibrationResultPath"));
}

TEST(ReplayParameters, BuilderTimesAndMissingCustomFile) {
    ScratchFolder folder;
    Settled s(folder.str());
    replay::ReplayBuilderData &d = s.data;
    // The stop time ends up in the engine's options, while the start time is returned beside the
    // record as the point to skip to.
    d.hasStopTime = true;
    d.stopTime = 5;
    d.hasStartTime = true;
    d.startTime = 2;
    const auto settled = s.settle();
    EXPECT_EQ(settled.record->options.runUntilSeconds, 5);
    EXPECT_EQ(settled.skipUntilSeconds, 2);

    Settled missing(folder.str());
    // A parameter file named by the caller must exist, whereas a folder without a configuration
    // file is accepted, as above.
    missing.data.customParametersPath = folder.file("nothing.yaml");
    EXPECT_EQ(errorOf([&] { missing.settle(); }),
              "Orvanta error: Custom parameters not found at " + folder.file("nothing.yaml") + ".");
}

} // namespace
