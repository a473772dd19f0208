/*
 * Turns a tag family's name into an owned library object. The name is looked up in a constant
 * table that pairs the library's create and destroy calls. The object made keeps a reference to
 * its row, so that its destructor runs the destroy call that belongs to the create call used.
 */
#include "slam/landmarks/april_tag_family.h"

#include "util/base/error.h"

#include <apriltag/apriltag.h>
#include <apriltag/tag16h5.h>
#include <apriltag/tag25h9.h>
#include <apriltag/tag36h11.h>
#include <apriltag/tagCircle21h7.h>
#include <apriltag/tagCircle49h12.h>
#include <apriltag/tagCustom48h12.h>
#include <apriltag/tagStandard41h12.h>
#include <apriltag/tagStandard52h13.h>

namespace slam {
namespace {

struct FamilyFunctions {
    const char *name;
    apriltag_family_t *(*create)();
    void (*destroy)(apriltag_family_t *);
};

// The library also has tag36h10, which is not offered.
constexpr FamilyFunctions FAMILIES[] = {
    {"tag36h11", tag36h11_create, tag36h11_destroy},
    {"tag25h9", tag25h9_create, tag25h9_destroy},
    {"tag16h5", tag16h5_create, tag16h5_destroy},
    {"tagCircle21h7", tagCircle21h7_create, tagCircle21h7_destroy},
    {"tagCircle49h12", tagCircle49h12_create, tagCircle49h12_destroy},
    {"tagStandard41h12", tagStandard41h12_create, tagStandard41h12_destroy},
    {"tagStandard52h13", tagStandard52h13_create, tagStandard52h13_destroy},
    {"tagCustom48h12", tagCustom48h12_create, tagCustom48h12_destroy},
};

class AprilTagFamilyImpl final : public AprilTagFamily {
public:
    // Throws when the library returns null. The destructor does not run for an object whose
    // constructor threw, so destroy is not called with that null.
    explicit AprilTagFamilyImpl(const FamilyFunctions &functions) : functions(functions), family(functions.create()) {
        if (!family) util::throwError("April tag: Unable to create the tag family %s.", functions.name);
    }
    ~AprilTagFamilyImpl() override { functions.destroy(family); }
    // A copy would hold the same pointer and destroy the family twice.
    AprilTagFamilyImpl(const AprilTagFamilyImpl &) = delete;
    AprilTagFamilyImpl &operator=(const AprilTagFamilyImpl &) = delete;

    apriltag_family &library() override { return *family; }

private:
    // A row of FAMILIES, which has static storage and so outlives the object.
    const FamilyFunctions &functions;
    apriltag_family_t *family;
};

} // namespace

std::unique_ptr<AprilTagFamily> AprilTagFamily::create(const std::string &name) {
    for (const FamilyFunctions &functions : FAMILIES) {
        if (name == functions.name) return std::make_unique<AprilTagFamilyImpl>(functions);
    }
    util::throwError("Unrecognized tag family name: %s.", name.c_str());
}

} // namespace slam
