#include "apriltag_library.h"

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>

#include <cstring>
#include <map>

namespace calibcore {
namespace {

// Most bits a detection may need corrected to count as a tag.
constexpr int MAX_CORRECTED_BITS = 2;

class AprilTagLibraryImpl : public AprilTagLibrary {
public:
    explicit AprilTagLibraryImpl(unsigned blackBorderBits) : layout(tag36h11Layout(blackBorderBits)) {
        family.ncodes = static_cast<std::uint32_t>(layout.codes.size());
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
        detector = apriltag_detector_create();
        detector->nthreads = 1;
        detector->quad_decimate = 1.0f;
        detector->refine_edges = true;
        apriltag_detector_add_family_bits(detector, &family, MAX_CORRECTED_BITS);
    }

    ~AprilTagLibraryImpl() override { apriltag_detector_destroy(detector); }

    std::vector<TagDetection> detect(const cv::Mat &gray) override {
        // The library crashes on images of fewer than three rows (and no tag
        // fits in so few pixels either way).
        if (gray.cols < 3 || gray.rows < 3) return {};
        image_u8_t image{gray.cols, gray.rows, static_cast<std::int32_t>(gray.step), gray.data};
        zarray_t *found = apriltag_detector_detect(detector, &image);
        std::vector<TagDetection> detections;
        for (int i = 0; i < zarray_size(found); ++i) {
            apriltag_detection_t *tag = nullptr;
            zarray_get(found, i, &tag);
            TagDetection detection;
            detection.valid = tag->hamming <= MAX_CORRECTED_BITS;
            detection.id = tag->id;
            // The library lists the corners from the tag's lower left (in
            // its drawing) counter-clockwise; the grid's order starts at the
            // origin corner and runs along +x first.
            for (int k = 0; k < 4; ++k) {
                detection.corners[k] = Eigen::Vector2f(float(tag->p[k][0]), float(tag->p[k][1]));
            }
            float perimeter = 0.0f;
            for (int k = 0; k < 4; ++k) perimeter += (detection.corners[(k + 1) % 4] - detection.corners[k]).norm();
            detection.perimeter = perimeter;
            detections.push_back(detection);
        }
        apriltag_detections_destroy(found);
        return detections;
    }

private:
    TagFamilyLayout layout;
    apriltag_family_t family{};
    char familyName[16] = "tag36h11b2";
    apriltag_detector_t *detector = nullptr;
};

} // namespace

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

std::unique_ptr<AprilTagLibrary> AprilTagLibrary::create(unsigned blackBorderBits) {
    return std::make_unique<AprilTagLibraryImpl>(blackBorderBits);
}

AprilTagLibrary &AprilTagLibrary::forThisThread(unsigned blackBorderBits) {
    thread_local std::map<unsigned, std::unique_ptr<AprilTagLibrary>> libraries;
    std::unique_ptr<AprilTagLibrary> &library = libraries[blackBorderBits];
    if (!library) library = create(blackBorderBits);
    return *library;
}

} // namespace calibcore
