/*
 * Captures the control parts that a session gives its control builder, then drives the mapper
 * factory in them by hand. One key frame passes through recording, publication and a final
 * trigger, and the output must come back through debugParameters.mapperCallback. The same run is
 * made with and without output threads.
 */
#include "api/mapping/mapper_scene.h"
#include "api/session/internal_api.h"
#include "session_doubles.h"
#include "support/pinhole_calibration.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

// The control parts a session hands its control builder carry the engine's
// parts and a mapper that delivers through the session's mapper callback.
TEST(SessionMapper, ControlPartsDeliverMappingOutputsToTheSessionsCallback) {
    for (bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "delivery thread" : "no delivery thread");
        std::vector<std::string> log;
        odometry::ControlParts controlParts;
        api::SessionParts parts;
        parts.buildControl = [&](const odometry::Parameters &, const odometry::Control::OutputCallback &,
                                 const odometry::ControlParts &given) -> std::unique_ptr<odometry::Control> {
            // Copied because the mapper is built from these parts after create() has returned.
            controlParts = given;
            return std::make_unique<NiceControl>(&log);
        };
        std::mutex mutex;
        std::vector<std::shared_ptr<const orvanta::mapping::MapperOutput>> delivered;
        api::InternalAPI::DebugParameters debugParameters;
        debugParameters.cameraScales = {1.0};
        debugParameters.parameters.core.outputThreads = threaded;
        debugParameters.mapperCallback = [&](std::shared_ptr<const orvanta::mapping::MapperOutput> output) {
            // With output threads on, the callback may run on another thread, so the vector is
            // guarded here and where it is read.
            std::lock_guard<std::mutex> lock(mutex);
            delivered.push_back(std::move(output));
        };
        std::unique_ptr<api::InternalAPI> session =
            api::InternalAPI::create(debugParameters, nullptr, {test::pinholeCalibration()}, parts);
        ASSERT_TRUE(controlParts.slam.buildMapper);
        EXPECT_TRUE(controlParts.slam.buildBundleAdjuster) << "the standard parts come along";

        const std::unique_ptr<test::KeyFrameSource> source = test::KeyFrameSource::stereo();
        std::unique_ptr<slam::Mapper> mapper = controlParts.slam.buildMapper(source->set());
        std::unique_ptr<slam::Map> map = slam::Map::build();
        map->addCamera(0).model = std::make_unique<test::ShiftedPixelModel>(0.0f);
        // The id 3 is what updatedKeyFrames must contain at the end.
        map->addKeyFrame(3);
        const std::unique_ptr<slam::MapRecorder> recorder = slam::MapRecorder::create();
        const slam::KeyFrame &keyFrame = map->keyFrame(3, false);
        std::shared_ptr<const reconstruction::KeyFrameRecord> record = recorder->makeRecord(keyFrame, source->set());
        // The mapper shares the record and has to be given it before keep(), which moves the
        // pointer away.
        mapper->addKeyFrame(*map, keyFrame, source->set(), record);
        recorder->keep(std::move(record), source->set());
        mapper->updateKeyFrames(*map, *recorder->publish(*map, true));
        mapper->triggerCallback(true);
        // Needed before counting outputs, since in the threaded run the delivery may still be
        // under way after the trigger returns.
        mapper->waitForFinalOutput();

        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_TRUE(delivered[0]->finalMap);
        EXPECT_EQ(delivered[0]->updatedKeyFrames, (std::vector<std::int64_t>{3}));
    }
}

} // namespace
