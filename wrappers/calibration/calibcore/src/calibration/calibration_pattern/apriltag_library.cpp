/*
 * Finds 36h11 tags whose black border may be wider than the library's own. The layout is copied
 * from the library's family and widened, then wrapped in a second family struct that the detector
 * is built from. Layouts are shared by the whole process under a lock, while detectors are kept
 * per thread and setting.
 */
#include "apriltag_library.h"

#include "tracker/detect/april_tag_detector.h"

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>

#include <map>
#include <mutex>
#include <utility>

namespace calibcore {
namespace {

// Most bits a detection may need corrected to count as a tag.
constexpr int MAX_CORRECTED_BITS = 2;

class AprilTagLibraryImpl : public AprilTagLibrary {
public:
    AprilTagLibraryImpl(unsigned blackBorderBits, float quadDecimate) : layout(tag36h11Layout(blackBorderBits)) {
        family.ncodes = static_cast<std::uint32_t>(layout.codes.size());
        // The family only points into layout's vectors and familyName, so these must stay in place
        // and unchanged while the detector lives.
        family.codes = layout.codes.data();
        family.width_at_border = layout.widthAtBorder;
        family.total_width = layout.totalWidth;
        family.reversed_border = false;
        family.nbits = layout.bits;
        family.bit_x = layout.bitX.data();
        family.bit_y = layout.bitY.data();
        family.h = layout.minHammingDistance;
        family.name = familyName;
        family.impl = nullptr;
        tracker::AprilTagDetectorSettings settings;
        settings.maxCorrectedBits = MAX_CORRECTED_BITS;
        settings.quadDecimate = quadDecimate;
        detector = tracker::AprilTagDetector::build(family, settings);
    }

    std::vector<TagDetection> detect(const cv::Mat &gray) override {
        std::vector<TagDetection> detections;
        // A view of the matrix's own pixels; the step is passed as the row stride.
        const tracker::GrayImageView image{gray.cols, gray.rows, static_cast<int>(gray.step), gray.data};
        detector->detect(image, [&](const tracker::DetectedAprilTag &tag) {
            TagDetection detection;
            detection.valid = tag.hamming <= MAX_CORRECTED_BITS;
            detection.id = tag.id;
            // The library lists the corners from the tag's lower left (in
            // its drawing) counter-clockwise; the grid's order starts at the
            // origin corner and runs along +x first.
            for (int k = 0; k < 4; ++k) detection.corners[k] = tag.corners[k].cast<float>();
            float perimeter = 0.0f;
            // The modulo closes the outline from corner 3 back to corner 0; a square of 20 px
            // sides gives 80.
            for (int k = 0; k < 4; ++k) perimeter += (detection.corners[(k + 1) % 4] - detection.corners[k]).norm();
            detection.perimeter = perimeter;
            detections.push_back(detection);
        });
        return detections;
    }

private:
    TagFamilyLayout layout;
    apriltag_family_t family{};
    char familyName[16] = "tag36h11b2";
    // Declared after the family it holds, so that it goes first.
    std::unique_ptr<tracker::AprilTagDetector> detector;
};

} // namespace

// The library's family is destroyed before returning, so its arrays are copied first. With a
// border of 2, extra is 1: a data cell at (1, 1) moves to (2, 2), and both widths grow by 2
// because the border widens on both sides. A border of 1 reproduces the library's layout.
TagFamilyLayout tag36h11Layout(unsigned blackBorderBits) {
    apriltag_family_t *library = tag36h11_create();
    TagFamilyLayout layout;
    layout.codes.assign(library->codes, library->codes + library->ncodes);
    layout.bits = library->nbits;
    layout.minHammingDistance = library->h;
    // The library's family has a one-bit black border: move the data cells in
    // by the extra border bits.
    const int extra = int(blackBorderBits) - 1;
    for (std::uint32_t i = 0; i < library->nbits; ++i) {
        layout.bitX.push_back(library->bit_x[i] + std::uint32_t(extra));
        layout.bitY.push_back(library->bit_y[i] + std::uint32_t(extra));
    }
    layout.widthAtBorder = library->width_at_border + 2 * extra;
    layout.totalWidth = library->total_width + 2 * extra;
    tag36h11_destroy(library);
    return layout;
}

// The lock is held while a layout is built, so concurrent first calls build it once. Entries are
// not removed or replaced, which keeps the returned reference valid after the lock is released.
const TagFamilyLayout &sharedTag36h11Layout(unsigned blackBorderBits) {
    static std::mutex guard;
    static std::map<unsigned, std::unique_ptr<const TagFamilyLayout>> layouts;
    const std::lock_guard<std::mutex> lock(guard);
    auto &layout = layouts[blackBorderBits];
    if (!layout) layout = std::make_unique<const TagFamilyLayout>(tag36h11Layout(blackBorderBits));
    return *layout;
}

std::unique_ptr<AprilTagLibrary> AprilTagLibrary::create(unsigned blackBorderBits, float quadDecimate) {
    return std::make_unique<AprilTagLibraryImpl>(blackBorderBits, quadDecimate);
}

// The reference belongs to the calling thread's map and must not outlive that thread. The factor
// is part of the key, so 1.0 and 2.0 get separate detectors.
AprilTagLibrary &AprilTagLibrary::forThisThread(unsigned blackBorderBits, float quadDecimate) {
    thread_local std::map<std::pair<unsigned, float>, std::unique_ptr<AprilTagLibrary>> libraries;
    std::unique_ptr<AprilTagLibrary> &library = libraries[{blackBorderBits, quadDecimate}];
    if (!library) library = create(blackBorderBits, quadDecimate);
    return *library;
}

} // namespace calibcore
