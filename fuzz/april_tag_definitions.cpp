// The AprilTag definition file through its reader, as the AprilTag component
// reads the file its parameters name.

#include "fuzz_input.h"
#include "recording_folder.h"
#include "slam/landmarks/april_tag_definition.h"
#include "slam/landmarks/april_tag_pose_estimate.h"

#include <array>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const std::string path = fuzz::processFile("april_tags.json");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), std::streamsize(size));
    }
    std::vector<slam::AprilTagDefinition> definitions;
    fuzz::expectOwnErrorsOnly([&] { slam::readAprilTagDefinitions(definitions, path); });
    // Every accepted pose has a unit rotation, and every accepted size goes
    // through the tag pose estimation (whose library aborts on bad sizes).
    const std::array<Eigen::Vector2d, 4> seen = {Eigen::Vector2d(-0.05, 0.05), Eigen::Vector2d(0.05, 0.05),
                                                 Eigen::Vector2d(0.05, -0.05), Eigen::Vector2d(-0.05, -0.05)};
    for (const slam::AprilTagDefinition &definition : definitions) {
        if (!(std::abs(definition.tagToWorld.rotation().norm() - 1.0) < 1e-6)) {
            std::fprintf(stderr, "tag %d has a rotation of norm %f\n", definition.id,
                         definition.tagToWorld.rotation().norm());
            std::abort();
        }
        util::SE3d cameraToTag;
        slam::estimateAprilTagPose(seen, double(definition.size), cameraToTag);
    }
    return 0;
}
