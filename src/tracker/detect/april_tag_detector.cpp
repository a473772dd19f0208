/*
 * Owns one AprilTag library detector and turns its detections into calls of a visitor.
 * Construction registers the family and copies the settings; each detection run then filters out
 * unusable images, calls the library, shifts its coordinates by half a pixel and frees the
 * results. The library reports some failures only through errno, so both calls that can fail this
 * way clear it first and test it right after. The family must outlive the detector, which keeps
 * referring to it.
 */
#include "tracker/detect/april_tag_detector.h"

#include "util/base/error.h"

#include <apriltag/apriltag.h>

#include <algorithm>
#include <cerrno>

namespace tracker {
namespace {

class AprilTagDetectorImpl final : public AprilTagDetector {
public:
    AprilTagDetectorImpl(apriltag_family &family, const AprilTagDetectorSettings &settings)
        : detector(apriltag_detector_create()) {
        if (!detector) util::throwError("April tag: Unable to create the detector.");
        errno = 0;
        apriltag_detector_add_family_bits(detector, &family, settings.maxCorrectedBits);
        // The destructor does not run when a constructor throws, so the detector has to be
        // destroyed here before the error leaves.
        if (errno == ENOMEM) {
            apriltag_detector_destroy(detector);
            util::throwError("April tag: Unable to add family to detector due to insufficient memory to allocate the "
                             "tag-family decoder with the default maximum hamming value of 2. Try choosing an "
                             "alternative tag family.");
        }
        detector->nthreads = settings.threadCount;
        detector->refine_edges = settings.refineEdges;
        detector->debug = false;
        // Zero or a negative value leaves the factor set by apriltag_detector_create.
        if (settings.quadDecimate > 0.0f) detector->quad_decimate = settings.quadDecimate;
    }

    ~AprilTagDetectorImpl() override { apriltag_detector_destroy(detector); }

    void detect(const GrayImageView &view, const Visitor &visit) override {
        // The library finds the outlines on the image shrunk by quad_decimate,
        // and crashes when that has fewer than three rows or columns.
        const float shrink = std::max(1.0f, detector->quad_decimate);
        // With a factor of 2, a width of 5 shrinks to 2 and is turned away, while 6 shrinks to 3
        // and passes. This test precedes the stride check, so an empty view returns quietly
        // whatever its stride.
        if (view.width < 3 || view.height < 3 || !view.pixels || int(float(view.width) / shrink) < 3 ||
            int(float(view.height) / shrink) < 3)
            return;
        if (view.stride < view.width) {
            util::throwError("April tag: an image row of %d bytes is longer than its stride %d.", view.width,
                             view.stride);
        }
        // The library takes a mutable buffer but only reads it.
        image_u8_t image{view.width, view.height, view.stride, const_cast<std::uint8_t *>(view.pixels)};
        errno = 0;
        zarray_t *found = apriltag_detector_detect(detector, &image);
        // Tested before the null check, so that a thread failure is thrown and not taken for an
        // image without tags. A list returned despite the failure is still freed.
        if (errno == EAGAIN) {
            if (found) apriltag_detections_destroy(found);
            util::throwError("April tag: Unable to create the %d threads requested.", detector->nthreads);
        }
        if (!found) return;
        // From here on the list is freed on every way out, including an exception from the
        // visitor.
        const Release release{found};
        DetectedAprilTag tag;
        const Eigen::Vector2d offset = Eigen::Vector2d::Constant(DetectedAprilTag::LIBRARY_PIXEL_OFFSET);
        for (int i = 0; i < zarray_size(found); ++i) {
            apriltag_detection_t *detection = nullptr;
            zarray_get(found, i, &detection);
            tag.id = detection->id;
            tag.hamming = detection->hamming;
            for (int k = 0; k < 4; ++k) {
                tag.corners[k] = Eigen::Vector2d(detection->p[k][0], detection->p[k][1]) - offset;
            }
            tag.centre = Eigen::Vector2d(detection->c[0], detection->c[1]) - offset;
            // The record belongs to the list, and `tag` is overwritten by the next detection, so a
            // visitor must copy what it wants to keep.
            tag.library = detection;
            visit(tag);
        }
    }

private:
    struct Release {
        zarray_t *detections;
        ~Release() { apriltag_detections_destroy(detections); }
    };

    // Owned by this object and not null once construction has succeeded.
    apriltag_detector_t *detector;
};

} // namespace

std::unique_ptr<AprilTagDetector> AprilTagDetector::build(apriltag_family &family,
                                                          const AprilTagDetectorSettings &settings) {
    return std::make_unique<AprilTagDetectorImpl>(family, settings);
}

} // namespace tracker
