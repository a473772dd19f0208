// Single values no session can run with are refused when the record is
// filled, naming the key; the values at the edges are kept.

#include "parameters/parameters.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

std::string errorOfYaml(const std::string &yaml) {
    return errorOf([&] {
        odometry::Parameters record;
        std::istringstream text(yaml);
        record.setFromYaml(text);
    });
}

TEST(ParameterRanges, ValuesNoSessionCanUseAreRefusedByKey) {
    struct Case {
        std::string yaml;
        std::string error;
    };
    const std::string fieldOfView = "Orvanta error: tracker.cameraFieldOfViewDegrees must be above 0 and at most 360, ";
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
        // The edges themselves are usable.
        {"vioOutputQueueSize: 100000\nmapperOutputQueueSize: 1", "<no exception>"},
        {"cameraFieldOfViewDegrees: 360", "<no exception>"},
        {"cameraRotations: [-1, 7]", "<no exception>"},
        {"cameraRotations: [0, 1, 2, 3]", "<no exception>"},
        {"slamExchangeInterval: 1", "<no exception>"},
    };
    for (const Case &c : cases) EXPECT_EQ(errorOfYaml(c.yaml), c.error) << c.yaml;
}

} // namespace
