// Single values no session can run with are refused when the record is
// filled, naming the key; the values at the edges are kept.

#include "parameters/parameters.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Fills a fresh record from the text and returns the message of the exception, or `<no exception>`
// when the record was accepted. The table below can thus list refused and accepted values side by
// side.
std::string errorOfYaml(const std::string &yaml) {
    return errorOf([&] {
        odometry::Parameters record;
        std::istringstream text(yaml);
        record.setFromYaml(text);
    });
}

TEST(ParameterRanges, ValuesNoSessionCanUseAreRefusedByKey) {
    // The error is compared in full, so the block name before the key, the wording of the range
    // and the way the number is printed are all fixed by this table.
    struct Case {
        std::string yaml;
        std::string error;
    };
    // The common start of the field-of-view messages. It ends with a comma and a space, and the
    // cases add the refused value.
    const std::string fieldOfView = "Orvanta error: tracker.cameraFieldOfViewDegrees must be above 0 and at most 360, ";
    // NaN compares false with any bound, so a check of the form `value < low || value > high`
    // would let it pass; the `.nan` cases hold only if the value must prove to be inside. Open and
    // closed ends differ: accNoiseStd takes both 0 and 100, while visualUpdateBatchNoisePixels
    // refuses 0 but takes 1e-9. In cameraRotations a -1 counts only in first place: `[1, -1]` is
    // refused at index 1, while `[-1, 7]` passes because the entries after a leading -1 are not
    // checked.
    const std::vector<Case> cases = {
        {"vioOutputQueueSize: 2147483647",
         "Orvanta error: odometry.vioOutputQueueSize must be at most 100000, got 2147483647."},
        {"mapperOutputQueueSize: 200000000",
         "Orvanta error: odometry.mapperOutputQueueSize must be at most 100000, got 200000000."},
        {"cameraFieldOfViewDegrees: .nan", fieldOfView + "got nan."},
        {"cameraFieldOfViewDegrees: .inf", fieldOfView + "got inf."},
        {"cameraFieldOfViewDegrees: -10", fieldOfView + "got -10."},
        {"cameraFieldOfViewDegrees: 0", fieldOfView + "got 0."},
        {"cameraFieldOfViewDegrees: 361", fieldOfView + "got 361."},
        {"cameraRotations: [7]",
         "Orvanta error: tracker.cameraRotations[0] must be 0, 1, 2 or 3 (or the list [-1]), got 7."},
        {"cameraRotations: [1, -1]",
         "Orvanta error: tracker.cameraRotations[1] must be 0, 1, 2 or 3 (or the list [-1]), got -1."},
        {"frameToCameraInd: []",
         "Orvanta error: odometry.frameToCameraInd must list a camera index for each frame (use [0] for the "
         "calibration's order)."},
        {"slamExchangeInterval: 0", "Orvanta error: slam.slamExchangeInterval must be at least 1, got 0."},
        // Ranges declared with the keys in codegen/parameter_definitions.
        {"accNoiseStd: -1", "Orvanta error: odometry.accNoiseStd must be at least 0 and at most 100, got -1."},
        {"accNoiseStd: 4000", "Orvanta error: odometry.accNoiseStd must be at least 0 and at most 100, got 4000."},
        {"gyroNoiseStd: .nan", "Orvanta error: odometry.gyroNoiseStd must be at least 0 and at most 10, got nan."},
        {"accBiasRandomWalk: -1e-3",
         "Orvanta error: odometry.accBiasRandomWalk must be at least 0 and at most 1, got -0.001."},
        {"initialAccBiasVariance: -0.05",
         "Orvanta error: odometry.initialAccBiasVariance must be at least 0, got -0.05."},
        {"visualUpdateBatchNoisePixels: 0",
         "Orvanta error: odometry.visualUpdateBatchNoisePixels must be above 0, got 0."},
        {"relativePoseRansacFailureProbability: 1.5",
         "Orvanta error: tracker.relativePoseRansacFailureProbability must be above 0 and below 1, got 1.5."},
        {"essentialMatrixConfidence: 1",
         "Orvanta error: tracker.essentialMatrixConfidence must be above 0 and below 1, got 1."},
        {"maxFeatures: -5", "Orvanta error: tracker.maxFeatures must be at least 0, got -5."},
        {"slamOutputFollowShare: 1.5",
         "Orvanta error: slam.slamOutputFollowShare must be at least 0 and at most 1, got 1.5."},
        {"slamOutputFollowMargin: .nan",
         "Orvanta error: slam.slamOutputFollowMargin must be at least 0 and at most 0.3, got nan."},
        {"slamCorrectionShare: -0.1",
         "Orvanta error: slam.slamCorrectionShare must be at least 0 and at most 1, got -0.1."},
        {"windowOutputFollowShare: .nan",
         "Orvanta error: slam.windowOutputFollowShare must be at least 0 and at most 1, got nan."},
        // The edges themselves are usable.
        {"vioOutputQueueSize: 100000\nmapperOutputQueueSize: 1", "<no exception>"},
        {"cameraFieldOfViewDegrees: 360", "<no exception>"},
        {"cameraRotations: [-1, 7]", "<no exception>"},
        {"cameraRotations: [0, 1, 2, 3]", "<no exception>"},
        {"slamExchangeInterval: 1", "<no exception>"},
        {"slamOutputFollowShare: 0", "<no exception>"},
        {"slamCorrectionShare: 0\nwindowOutputFollowShare: 0", "<no exception>"},
        // A noisy IMU's keys and the switches that turn a noise off stay usable.
        {"accNoiseStd: 100\ngyroNoiseStd: 10\naccBiasRandomWalk: 1\ngyroBiasRandomWalk: 1", "<no exception>"},
        {"accNoiseStd: 0\naccBiasRandomWalk: 0\ninitialAccBiasVariance: 0\nmaxFeatures: 0", "<no exception>"},
        {"visualUpdateBatchNoisePixels: 1e-9\nrelativePoseRansacFailureProbability: 0.999", "<no exception>"},
    };
    // The YAML text is printed on failure, since accepted cases share one expected string and
    // could not be told apart otherwise. A new range needs a refused case and, where the edge is
    // allowed, an accepted one.
    for (const Case &c : cases) EXPECT_EQ(errorOfYaml(c.yaml), c.error) << c.yaml;
}

} // namespace
