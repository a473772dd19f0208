#ifndef ORVANTA_SLAM_LANDMARKS_APRIL_TAG_FAMILY_H
#define ORVANTA_SLAM_LANDMARKS_APRIL_TAG_FAMILY_H

// One of the AprilTag library's tag families, made by its name and destroyed
// with the matching call of the library.

#include <memory>
#include <string>

struct apriltag_family;

namespace slam {

class AprilTagFamily {
public:
    // "tag36h11", "tag25h9", "tag16h5", "tagCircle21h7", "tagCircle49h12",
    // "tagStandard41h12", "tagStandard52h13" or "tagCustom48h12"; any other
    // name throws "Orvanta error: Unrecognized tag family name: <name>.".
    static std::unique_ptr<AprilTagFamily> create(const std::string &name);
    virtual ~AprilTagFamily() = default;
    virtual apriltag_family &library() = 0;
};

} // namespace slam

#endif
