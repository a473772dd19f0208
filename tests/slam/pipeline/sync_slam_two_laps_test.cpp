// The classic pipeline on a generated stereo walk of two laps round the room
// at key-frame rate (4 frames a second), with optimiser doubles and
// ground-truth pose trails: the map's points lie at the rendered distance, on
// the second lap re-recognition hands first-lap key frames at the query's
// true place to the loop-closure optimiser and the loop link is stored with
// three times the odometry weights, shutdown writes the map and its export,
// and a later session through the same room, rendered with other noise,
// relocalises in a saved map.

#include "slam/map/map_camera.h"
#include "slam/map/map_file.h"
#include "tracker/frame/frame_set.h"
#include "tracker/frame/image.h"

#include "slam/pipeline/pipeline_walk.h"
#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Two laps of 12 s after a 0.3 s ramp, 4 frames a second.
constexpr const char *TWO_LAPS = "stereo-two-laps";
// The same walk through the same room with other image noise: the frames at
// 6 s and 6.25 s, mid first lap.
constexpr const char *MID_LAP_OTHER_NOISE = "stereo-two-laps-seed";

class SlamOnTwoLaps : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (laps || !readError.empty()) return;
        try {
            laps = std::make_unique<test::SyntheticRecording>(
                test::readSyntheticRecording(test::generatedRecordingFolder(TWO_LAPS)));
            midLap = std::make_unique<test::SyntheticRecording>(
                test::readSyntheticRecording(test::generatedRecordingFolder(MID_LAP_OTHER_NOISE)));
        } catch (const std::exception &error) {
            laps.reset();
            readError = error.what();
        }
    }
    void SetUp() override {
        if (!laps) FAIL() << readError;
    }
    inline static std::unique_ptr<test::SyntheticRecording> laps;
    inline static std::unique_ptr<test::SyntheticRecording> midLap;
    inline static std::string readError;
};

TEST_F(SlamOnTwoLaps, BuildsAMapClosesTheLoopOnTheSecondLapAndSavesIt) {
    ScratchFolder folder;
    odometry::Parameters parameters = *laps->parameters;
    parameters.slam.mapSavePath = folder.file("map.bin");
    parameters.slam.mapJsonPath = folder.file("map.json");
    test::OptimizerDoubles doubles;
    doubles.loopClosure.closes = true;

    std::vector<double> distanceErrors;
    std::size_t loopLinks = 0;
    {
        slam::SyncSlamImpl pipeline(parameters, test::walkInput(*laps, 0, 0), false, nullptr, doubles.parts());
        const slam::Map &map = pipeline.slamMap();
        slam::Slam::Result result;
        for (std::size_t index = 0; index < laps->frames.size(); ++index) {
            const std::size_t calls = doubles.loopClosure.calls.size();
            const slam::Slam::Input input = test::walkInput(*laps, index, index == 0 ? 0 : index - 1);
            pipeline.step(input, result);
            const slam::KeyFrame *keyFrame = map.keyFramesReversed().begin().operator->();

            // Points of the new key frame against the rendered depth.
            tracker::FrameSet::FrameList scratch;
            const auto depth = laps->frames[index].frameSet->depthSourceFrame(scratch);
            const slam::Camera &camera = map.camera(0);
            for (int id : map.observedMapPointIds(keyFrame->id)) {
                const Eigen::Vector3d inCamera = keyFrame->pose.inverse() * map.mapPoint(id).position;
                Eigen::Vector2f pixel;
                if (!camera.model->projectToPixel(inCamera, pixel)) continue;
                const double rendered = depth->getDistance({pixel.x(), pixel.y()});
                if (rendered > 0.0) distanceErrors.push_back(std::abs(inCamera.norm() / rendered - 1.0));
            }

            if (doubles.loopClosure.calls.size() == calls) continue;
            // A loop proposal: a first-lap key frame where the query truly is.
            const test::LoopClosureCall &call = doubles.loopClosure.calls.back();
            SCOPED_TRACE(index);
            EXPECT_GE(laps->frames[index].time, 12.0);
            const slam::KeyFrame &candidate = map.keyFrame(call.candidateId, false);
            EXPECT_LT(candidate.time, 12.5);
            const Eigen::Vector3d truePosition = test::walkCameraToWorld(*laps, index).block<3, 1>(0, 3);
            const double distance = (candidate.pose.translation() - truePosition).norm();
            // A key frame that saw the same wall from up to a metre away along
            // the path (the walk moves 20 cm between frames).
            EXPECT_LT(distance, 1.0);
            std::cout << "loop proposal at frame " << index << ": key frame " << call.candidateId << " " << distance
                      << " m from the query's true position, " << call.matches << " matches\n";
            EXPECT_GE(call.matches, 75u);
            EXPECT_EQ(call.keyFrameId, keyFrame->id);
            if (!map.hasLoopClosure(keyFrame->id, call.candidateId)) continue;
            ++loopLinks;
            const slam::LoopClosureLink &link = pipeline.slamMap().loopClosure(keyFrame->id, call.candidateId);
            // The odometry link of one frame's step, as the input's trail gave it
            // (the key frame before may since have gone, its links merged), with
            // three times its information: a third of its covariance.
            const double *odometry = input.poseTrail[0].linkUncertainty.data();
            for (std::size_t i = 0; i < link.weights.size(); ++i) {
                EXPECT_FLOAT_EQ(link.weights[i], static_cast<float>(odometry[i]) / 3.0f);
            }
        }
        EXPECT_GT(map.keyFrameCount(), 20u);
        EXPECT_GT(map.mapPointCount(), 1000u);
    }
    EXPECT_GT(loopLinks, 0u);
    ASSERT_GT(distanceErrors.size(), 1000u);
    std::sort(distanceErrors.begin(), distanceErrors.end());
    const double median = distanceErrors[distanceErrors.size() / 2];
    const double percentile95 = distanceErrors[distanceErrors.size() * 95 / 100];
    std::cout << "map points at the rendered distance: median relative error " << median << ", 95th percentile "
              << percentile95 << " (" << distanceErrors.size() << " observations); loop proposals "
              << doubles.loopClosure.calls.size() << ", stored loop links " << loopLinks << "\n";
    EXPECT_LT(median, 0.02);
    EXPECT_LT(percentile95, 0.10);

    // Shutdown saved the map and its export.
    const auto saved = slam::Map::build();
    slam::loadMap(*saved, parameters.slam.mapSavePath, false);
    EXPECT_GT(saved->keyFrameCount(), 17u);
    EXPECT_GT(std::filesystem::file_size(parameters.slam.mapJsonPath), 0u);
}

// A later session with a map of the two laps, fed the same walk through the
// same room rendered with other noise, from mid-lap, by an odometry whose
// world has drifted away from the map's: its first key frame is placed in the
// map by the single-shot localiser.
TEST_F(SlamOnTwoLaps, ALaterSessionWithOtherNoiseRelocalisesMidLapInTheSavedMap) {
    ScratchFolder folder;
    const std::string mapPath = folder.file("map.bin");
    {
        odometry::Parameters parameters = *laps->parameters;
        parameters.slam.mapSavePath = mapPath;
        // Without the odometry's tracks no point is seen by a second key
        // frame, and culling the points seen by fewer than two leaves only
        // those of the newest key frames, which shutdown drops: a map to
        // relocalise in keeps them all.
        parameters.slam.mapPointMinObservations = 1;
        test::OptimizerDoubles doubles;
        slam::SyncSlamImpl pipeline(parameters, test::walkInput(*laps, 0, 0), false, nullptr, doubles.parts());
        slam::Slam::Result result;
        for (std::size_t index = 0; index < laps->frames.size(); ++index) {
            pipeline.step(test::walkInput(*laps, index, index == 0 ? 0 : index - 1), result);
        }
    }

    ASSERT_FALSE(midLap->frames.empty());
    ASSERT_NEAR(midLap->frames[0].time, 6.0, 1e-6);
    odometry::Parameters parameters = *midLap->parameters;
    parameters.slam.mapLoadPath = mapPath;
    parameters.slam.fixedMap = true;
    // After the whole mapping session, so that every key frame of its map
    // may vote.
    const double secondsLater = laps->frames.back().time + 10.0;
    const slam::Slam::Input input = test::driftedWalkInput(*midLap, 0, 0, secondsLater);
    // The odometry's pose alone is far from the truth.
    ASSERT_GT(test::poseError(input.poseTrail[0].cameraPose, *midLap, 0).metres, 0.3);

    test::OptimizerDoubles doubles;
    slam::SyncSlamImpl pipeline(parameters, input, false, nullptr, doubles.parts());
    slam::Map &map = pipeline.slamMap();
    const std::size_t loadedKeyFrames = map.keyFrameCount();
    ASSERT_GT(loadedKeyFrames, 17u);
    EXPECT_FALSE(pipeline.isTracking());

    slam::Slam::Result result;
    pipeline.step(input, result);
    EXPECT_TRUE(pipeline.isTracking());
    ASSERT_EQ(map.keyFrameCount(), loadedKeyFrames + 1);
    // The single-shot localiser marks the key frames it places.
    const slam::KeyFrame &keyFrame = *map.keyFramesReversed().begin();
    EXPECT_NE(map.keyFramePrior(keyFrame.id, slam::KeyFramePrior::ODOMETRY_POSE), nullptr);
    const Eigen::Matrix4d relocalised = keyFrame.pose.inverse().matrix();
    // The next key frame confirms it.
    ASSERT_EQ(midLap->frames.size(), 2u);
    pipeline.step(test::driftedWalkInput(*midLap, 1, 0, secondsLater), result);
    EXPECT_TRUE(pipeline.wasEverLocalised());
    EXPECT_TRUE(result.status);

    const test::PoseError error = test::poseError(relocalised, *midLap, 0);
    std::cout << "relocalised mid-lap from another rendering: " << error.metres * 100.0 << " cm and " << error.degrees
              << " degrees from the true pose\n";
    RecordProperty("positionErrorMetres", std::to_string(error.metres));
    RecordProperty("angleErrorDegrees", std::to_string(error.degrees));
    EXPECT_LT(error.metres, 0.05);
    EXPECT_LT(error.degrees, 1.0);
}

} // namespace
