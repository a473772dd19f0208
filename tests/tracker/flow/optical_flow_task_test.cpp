/*
 * Runs one optical-flow task at a time over two synthetic frames whose relative shift is known,
 * and checks what it tracks, what it records and how it fails. The fixture owns the points,
 * frames, flow, predictor and result vectors; each test adjusts them, builds a task over them and
 * reads the results back from the fixture after the run. The predictor is called first, and the
 * flow then searches from its positions. Parameters and results live on in the fixture between
 * runs, so a test that runs several tasks must reset what it compares.
 */
#include "tracker/flow/optical_flow_task.h"

#include "parameters/parameters.h"
#include "support/exception_message.h"
#include "support/synthetic_images.h"
#include "tracker/records/frame_visualization.h"
#include "tracker/records/image_pyramid.h"
#include "tracker/records/optical_flow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace {

using tracker::Feature;
using tracker::OpticalFlowTask;

struct TaskFixture : ::testing::Test {
    odometry::ParametersTracker parameters;
    std::unique_ptr<tracker::ImagePyramid::Factory> pyramids = tracker::ImagePyramid::Factory::build(parameters);
    std::unique_ptr<tracker::OpticalFlow> flow = tracker::OpticalFlow::build(parameters);
    test::TestFrame frameA{320, 240, 0}, frameB{320, 240, 1};
    // With the default second frame, these points truly end at (160.3, 39.2) and (260.3, 109.2),
    // both inside the 320 by 240 image.
    std::vector<Feature::Point> points{{100.0f, 80.0f}, {200.0f, 150.0f}}, output;
    std::vector<int> ids{7, 9}, statuses;
    odometry::FrameVisualization visualization;
    int predictorCalls = 0;
    // Predicts the true motion of the second image.
    tracker::OpticalFlowPredictor predictor =
        [this](const std::vector<Feature::Point> &in, const std::vector<int> &trackIds, const tracker::Frame *a,
               const tracker::Frame *b, int aIsPrevious, int bIsPrevious, std::vector<Feature::Point> &out) {
            ++predictorCalls;
            EXPECT_EQ(trackIds, ids);
            EXPECT_EQ(a, &frameA);
            EXPECT_EQ(b, &frameB);
            EXPECT_EQ(aIsPrevious, 1);
            EXPECT_EQ(bIsPrevious, 0);
            // The vector may still hold earlier points; appending to them would break the rule of
            // one prediction per point.
            out.clear();
            for (const Feature::Point &p : in) out.push_back({p.x + 60.0f, p.y - 41.0f});
        };

    TaskFixture() {
        visualization.predictedPoints.resize(2);
        frameA.pyramid = pyramids->build(test::denseTexture(320, 240, 4));
        frameB.pyramid = pyramids->build(test::denseTexture(320, 240, 4, 60.3, -40.8));
    }

    OpticalFlowTask task(int mode) {
        return OpticalFlowTask{points, output, ids,        statuses,   &frameA, &frameB,       1,
                               0,      *flow,  &predictor, parameters, mode,    &visualization};
    }
};

TEST_F(TaskFixture, TracksFromThePredictedPositions) {
    // A motion of 73 px, beyond what the flow finds alone from a 3-level pyramid.
    task(OpticalFlowTask::TEMPORAL).run();
    EXPECT_EQ(predictorCalls, 1);
    ASSERT_EQ(output.size(), 2u);
    // The prediction is 0.3 px off in x and 0.2 px off in y, so a tolerance of 0.05 passes only if
    // the flow refines it rather than handing it back.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(statuses[i], Feature::TRACKED);
        EXPECT_NEAR(output[i].x, points[i].x + 60.3, 0.05);
        EXPECT_NEAR(output[i].y, points[i].y - 40.8, 0.05);
    }
    parameters.predictOpticalFlow = false;
    task(OpticalFlowTask::TEMPORAL).run();
    // Either outcome is accepted: the point is not tracked, or it is reported as tracked but ends
    // elsewhere.
    EXPECT_FALSE(statuses[0] == Feature::TRACKED && std::abs(output[0].x - points[0].x - 60.3) < 0.05);
}

TEST_F(TaskFixture, PredictionsAreRecordedForTheMatchingMode) {
    struct Case {
        std::int32_t view;
        int mode;
        std::size_t recordedCamera; // 2: none
    };
    using View = odometry::ParametersTracker::DebugPredictionView;
    // OFF, FIRST_VIEW and SECOND_VIEW of the prediction view.
    for (Case c : {Case{View::FIRST_VIEW, OpticalFlowTask::TEMPORAL, 0},
                   Case{View::SECOND_VIEW, OpticalFlowTask::CROSS_CAMERA_TRACKING, 1},
                   Case{View::FIRST_VIEW, OpticalFlowTask::CROSS_CAMERA_TRACKING, 2},
                   Case{View::SECOND_VIEW, OpticalFlowTask::CROSS_CAMERA_DETECTING, 2},
                   Case{View::OFF, OpticalFlowTask::TEMPORAL, 2}}) {
        parameters.debugPredictionView = c.view;
        // The maps are shared by all cases, so entries of an earlier case would make a later one
        // look recorded.
        for (auto &map : visualization.predictedPoints) map.clear();
        task(c.mode).run();
        for (std::size_t camera = 0; camera < 2; ++camera) {
            const auto &recorded = visualization.predictedPoints[camera];
            // The value 2 equals neither camera index, so both maps must then be empty.
            if (camera != c.recordedCamera) {
                EXPECT_TRUE(recorded.empty()) << camera;
                continue;
            }
            // Entries are keyed by track id. Id 9 belongs to the second point, (200, 150),
            // predicted at (260, 109); the exact comparison tells this from the tracked end near
            // (260.3, 109.2).
            ASSERT_EQ(recorded.size(), 2u);
            EXPECT_EQ(recorded.at(9).x, 260.0f);
            EXPECT_EQ(recorded.at(9).y, 109.0f);
        }
    }
}

TEST_F(TaskFixture, WithoutPredictionTheFlowStartsAtTheSourcePoints) {
    parameters.predictOpticalFlow = false;
    frameB.pyramid = pyramids->build(test::denseTexture(320, 240, 4, 1.2, 0.7));
    // A leftover of the wrong size: used as initial positions for two points, it would make the
    // flow throw.
    output = {{0.0f, 0.0f}};
    task(OpticalFlowTask::TEMPORAL).run();
    EXPECT_EQ(predictorCalls, 0);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(statuses[i], Feature::TRACKED);
        EXPECT_NEAR(output[i].x, points[i].x + 1.2, 0.05);
        EXPECT_NEAR(output[i].y, points[i].y + 0.7, 0.05);
    }
}

TEST_F(TaskFixture, MissingPyramidsOrPredictorAreProgrammingErrors) {
    frameB.pyramid.reset();
    EXPECT_EQ(errorOf([&] { task(OpticalFlowTask::TEMPORAL).run(); }), "Orvanta error: x:96");
    // Both pyramids are now gone, and the different message shows that the first frame is checked
    // before the second.
    frameA.pyramid.reset();
    EXPECT_EQ(errorOf([&] { task(OpticalFlowTask::TEMPORAL).run(); }), "Orvanta error: x:95");
    // Calling an empty std::function throws std::bad_function_call. The pyramids are still missing
    // here, so getting this exception also shows that the prediction comes before the pyramid
    // checks.
    tracker::OpticalFlowPredictor empty;
    OpticalFlowTask withoutPredictor{points, output, ids,    statuses,   &frameA, &frameB, 1,
                                     0,      *flow,  &empty, parameters, 1,       nullptr};
    EXPECT_EQ(messageOf<std::bad_function_call>([&] { withoutPredictor.run(); }), "bad_function_call");
}

TEST_F(TaskFixture, APredictorThatBreaksItsContractIsRefused) {
    // Gives one default point whatever the input, against the two points of the fixture.
    predictor = [](const std::vector<Feature::Point> &, const std::vector<int> &, const tracker::Frame *,
                   const tracker::Frame *, int, int, std::vector<Feature::Point> &out) { out.assign(1, {}); };
    EXPECT_EQ(errorOf([&] { task(OpticalFlowTask::TEMPORAL).run(); }),
              "Orvanta error: Optical-flow predictor gave 1 points for 2.");
}

} // namespace
