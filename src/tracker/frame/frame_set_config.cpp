/*
 * Works out which frame of a set plays which role and stores the answer as positions in the set's
 * frame list plus one record per frame. build runs the steps in a fixed order: records, sizes,
 * overlap rectangles, image lists, pre-tracked roles, depth pairing, descriptor choice and a final
 * check, with later steps reading what earlier ones wrote. It may run again on a layout that
 * already has records; those are kept, and just the frames beyond them are appended. Frames hold
 * raw pointers into the record vector, so a set given a copied layout needs linkFrames before its
 * frames refer to the copy.
 */
#include "tracker/frame/frame_set_config.h"

#include "parameters/parameters.h"
#include "tracker/frame/frame_impl.h"
#include "tracker/frame/frame_set.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tracker {
namespace {

using Record = FrameSetConfig::FrameRecord;
using OverlapMode = odometry::ParametersTracker::CameraOverlapMode;

// An all-zero matrix stands for "no transform given", as a real transform can't be all zero. A NaN
// entry counts as given because it doesn't compare equal to zero.
bool hasOwnTransform(const Eigen::Matrix4d &matrix) {
    for (int i = 0; i < 16; ++i)
        if (!(matrix.data()[i] == 0.0)) return true;
    return false;
}

// A frame without a bitmap is neither an image nor a depth image, so it joins no image list and
// can't be half of a depth pair.
bool isImage(const Frame &frame) { return frame.bitmap && !frame.isDepth(); }
bool isDepthImage(const Frame &frame) { return frame.bitmap && frame.isDepth(); }

// Inserts the position keeping the list ascending; false when already listed.
bool insertSorted(std::vector<std::size_t> &list, std::size_t position) {
    // The binary search relies on the list being ascending already: 2 put into {0, 3} goes in
    // front of 3, while 3 is found and left alone.
    auto at = std::lower_bound(list.begin(), list.end(), position);
    if (at != list.end() && *at == position) return false;
    list.insert(at, position);
    return true;
}

// -1 marks an empty slot; one filled slot is enough for the pair to count as set.
bool pairIsSet(const FrameSetConfig::DepthPair &pair) { return pair[0] != -1 || pair[1] != -1; }

bool sameRect(const OverlapRect &a, const OverlapRect &b) {
    return a.frameA == b.frameA && a.frameB == b.frameB && a.left == b.left && a.top == b.top && a.right == b.right &&
           a.bottom == b.bottom;
}

// Comparison is exact, without tolerance, so a NaN in a transform or roll time makes a record
// differ even from itself. cameraIndex takes no part, though the transform and shutter data picked
// through it do.
bool sameRecord(const Record &a, const Record &b) {
    if (a.position != b.position || a.tags != b.tags || a.undistorted != b.undistorted ||
        a.sourceIndex != b.sourceIndex || a.width != b.width || a.height != b.height)
        return false;
    for (int i = 0; i < 16; ++i)
        if (!(a.imuToCamera.data()[i] == b.imuToCamera.data()[i])) return false;
    if (!(a.rollingShutter.shutterRollTimeSeconds == b.rollingShutter.shutterRollTimeSeconds) ||
        a.rollingShutter.rollingShutterLeftToRight != b.rollingShutter.rollingShutterLeftToRight)
        return false;
    return std::equal(a.overlaps.begin(), a.overlaps.end(), b.overlaps.begin(), b.overlaps.end(), sameRect);
}

// Adds no fields of its own: all state sits in the base class, which is what lets clone copy a
// layout through a base reference.
class FrameSetConfigImpl final : public FrameSetConfig {
public:
    void setUnalignedDepthPair(int image, int depth) final { unalignedDepthPair = {image, depth}; }
    void setAlignedDepthPair(int image, int depth) final { alignedDepthPair = {image, depth}; }
    void setPreTrackedDepthFrame(int position) final { preTrackedDepthFrame = position; }

    void build(FrameSet &set, const std::vector<std::size_t> &frameToCameraInd,
               const std::vector<Eigen::Matrix4d> &imuToCamera, const std::vector<RollingShutter> &rollingShutter,
               const odometry::Parameters &parameters) final {
        const std::size_t n = set.frames.size();
        // Taken before appendRecords grows the vector, since it separates frames known from an
        // earlier build (below m) from new ones. The overlap and direct image steps use it to
        // avoid handling old frames twice.
        const std::size_t m = frameRecords.size();
        appendRecords(set, m, frameToCameraInd, imuToCamera, rollingShutter);
        refreshSizes(set);
        addOverlaps(set, m, parameters.tracker);
        updateImageLists(set);
        updateDirectImageFrames(set, m);
        updatePreTrackedRoles(set);
        pairDepth(set);
        // A kind that is already set skips this block, and allFrames then stays as it was.
        // trackAllFrames wins over the two alternative flags.
        if (descriptorKind == DESCRIPTORS_NONE) {
            const odometry::ParametersTracker &t = parameters.tracker;
            if (t.trackAllFrames)
                descriptorKind = DESCRIPTORS_ORB;
            else if (t.trackAllFramesAlt || t.trackAllFramesAltB)
                descriptorKind = DESCRIPTORS_FREAK;
            if (descriptorKind != DESCRIPTORS_NONE) {
                allFrames.clear();
                for (std::size_t p = 0; p < n; ++p) allFrames.push_back(p);
            }
        }
        checkConsistency(set);
    }

    // Points the frames at this layout's records. A set may have fewer frames than there are
    // records, but not more. The pointers last as long as this layout lives and its record vector
    // isn't grown.
    void linkFrames(FrameSet &set) const final {
        if (set.frames.size() > frameRecords.size()) throw std::out_of_range("invalid vector subscript");
        for (std::size_t p = 0; p < set.frames.size(); ++p) implOf(*set.frames[p]).record = &frameRecords[p];
    }

    bool equal(const FrameSetConfig &o) const final {
        return std::equal(frameRecords.begin(), frameRecords.end(), o.frameRecords.begin(), o.frameRecords.end(),
                          sameRecord) &&
               multiCameraFrames == o.multiCameraFrames && undistortedFrames == o.undistortedFrames &&
               rawFrames == o.rawFrames && unalignedDepthPair == o.unalignedDepthPair &&
               alignedDepthPair == o.alignedDepthPair && preTrackedDepthFrame == o.preTrackedDepthFrame &&
               preTrackedFrame == o.preTrackedFrame && hasImageFrames == o.hasImageFrames &&
               imageFrames == o.imageFrames && descriptorKind == o.descriptorKind && allFrames == o.allFrames;
    }

    void attachPrevious(const FrameSetConfig &) final {}

private:
    void appendRecords(const FrameSet &set, std::size_t m, const std::vector<std::size_t> &frameToCameraInd,
                       const std::vector<Eigen::Matrix4d> &imuToCamera,
                       const std::vector<RollingShutter> &rollingShutter) {
        for (std::size_t p = m; p < set.frames.size(); ++p) {
            const FrameImpl &frame = implOf(*set.frames[p]);
            std::size_t camera;
            // Without a source index of its own, a frame finds its camera by its position;
            // otherwise the source index is looked up instead. With frameToCameraInd {0, 0, 1}, a
            // frame at position 3 with source index 2 gets camera 1.
            if (frame.ownSourceIndex < 0) {
                if (p >= frameToCameraInd.size())
                    util::throwError("Could not determine camera for frame at index %zu.", p);
                camera = frameToCameraInd[p];
            } else {
                camera = util::at(frameToCameraInd, static_cast<std::size_t>(frame.ownSourceIndex));
            }
            Record record;
            record.position = p;
            record.undistorted = frame.undistorted;
            record.sourceIndex = frame.ownSourceIndex;
            record.tags = frame.tags;
            record.cameraIndex = camera;
            record.imuToCamera = hasOwnTransform(frame.imuToCameraOverride) ? frame.imuToCameraOverride
                                                                            : util::at(imuToCamera, camera);
            // Shutter data is optional: a camera beyond the end of the list leaves the record's
            // default in place.
            if (camera < rollingShutter.size()) record.rollingShutter = rollingShutter[camera];
            frameRecords.push_back(std::move(record));
        }
    }

    // Covers old frames too, as their bitmaps may have changed since the last build. The frame's
    // own input size, when both sides are positive, overrides the bitmap's size.
    void refreshSizes(FrameSet &set) {
        for (std::size_t p = 0; p < set.frames.size(); ++p) {
            FrameImpl &frame = implOf(*set.frames[p]);
            Record &record = frameRecords[p];
            if (frame.bitmap) {
                record.width = frame.bitmap->getWidth();
                record.height = frame.bitmap->getHeight();
            }
            if (frame.ownInputWidth > 0 && frame.ownInputHeight > 0) {
                record.width = frame.ownInputWidth;
                record.height = frame.ownInputHeight;
            }
            // A frame with neither source keeps the size its record already had, so this fails
            // just when no usable size was ever stored.
            if (record.width < 0 || record.height < 0)
                util::throwError("Missing bitmaps and frame dimensions in Frame.");
            // Safe to take the address here because appendRecords has finished; a later push_back
            // could move the records and leave this pointer dangling.
            frame.record = &record;
        }
    }

    // (a, b) gets [left, right] x [top, bottom] of a's size scaled as given.
    void addRect(std::size_t a, std::size_t b, float left, float top, float right, float bottom) {
        if (a >= frameRecords.size()) throw std::out_of_range("invalid vector subscript");
        frameRecords[a].overlaps.push_back({a, b, left, top, right, bottom});
    }

    // Adds rectangles for pairs that involve new frames, in pixels of the recorded sizes, so
    // refreshSizes must have run. A fraction of 0 turns overlaps off, 1 pairs every frame with
    // every other in full, and a negative one, outside the adjacent and halves modes, has the
    // rectangles computed from the frames.
    void addOverlaps(const FrameSet &set, std::size_t m, const odometry::ParametersTracker &tracker) {
        const std::size_t n = set.frames.size();
        const std::int32_t mode = tracker.cameraOverlapMode;
        const float fraction = tracker.cameraOverlapFraction;
        auto w = [&](std::size_t p) { return float(frameRecords[p].width); };
        auto h = [&](std::size_t p) { return float(frameRecords[p].height); };
        // The adjacent and halves modes fall back to the full frame when the fraction lies outside
        // 0 to 1.
        const float unitFraction = fraction > 0.0f && fraction < 1.0f ? fraction : 1.0f;
        if (mode == OverlapMode::NONE || fraction == 0.0f) return;
        if (mode == OverlapMode::ALL_PAIRS || fraction == 1.0f) {
            // Pairs of two old frames are skipped, since their rectangles were added by an earlier
            // build.
            for (std::size_t a = 0; a < n; ++a)
                for (std::size_t b = 0; b < n; ++b)
                    if (a != b && (a >= m || b >= m)) addRect(a, b, 0.0f, 0.0f, w(a), h(a));
        } else if (mode == OverlapMode::ADJACENT_PAIRS) {
            // Frames go in twos: with width 640 and fraction 0.25, frame p overlaps in columns 0
            // to 160 and frame p + 1 in 480 to 640. An odd frame left over has no partner and ends
            // in the exception.
            for (std::size_t p = m; p < n; p += 2) {
                addRect(p, p + 1, 0.0f, 0.0f, unitFraction * w(p), h(p));
                if (p + 1 >= n) throw std::out_of_range("invalid vector subscript");
                addRect(p + 1, p, (1.0f - unitFraction) * w(p), 0.0f, w(p), h(p));
            }
        } else if (mode == OverlapMode::HALVES) {
            // The first half of the list is matched with the second: four frames give the pairs
            // (0, 2) and (1, 3). With an odd count the last frame stays unpaired.
            const std::size_t k = n / 2;
            for (std::size_t p = m; p < k && p + k < n; ++p) {
                addRect(p, p + k, 0.0f, 0.0f, w(p), unitFraction * h(p));
                addRect(p + k, p, 0.0f, (1.0f - unitFraction) * h(p), w(p), h(p));
            }
        } else if (fraction > 0.0f) {
            for (std::size_t p = m; p + 1 < n; ++p) {
                // Frame 0 pairs with its successor whatever its source index; a later frame does
                // so only when its source index is 0.
                if (p != 0 && frameRecords[p].sourceIndex != 0) continue;
                addRect(p, p + 1, 0.0f, 0.0f, fraction * w(p), h(p));
                addRect(p + 1, p, (1.0f - fraction) * w(p), 0.0f, w(p), h(p));
            }
        } else {
            const float depth = tracker.overlapDepth;
            OverlapRect rect;
            for (std::size_t p = m; p < n; ++p) {
                // Running q below p visits a pair once, and both directions are tried because one
                // frame's view of the other may give a rectangle where the reverse doesn't.
                for (std::size_t q = 0; q < p; ++q) {
                    if (computeOverlapRect(p, q, *set.frames[p], *set.frames[q], rect, depth))
                        frameRecords[p].overlaps.push_back(rect);
                    if (computeOverlapRect(q, p, *set.frames[q], *set.frames[p], rect, depth))
                        frameRecords[q].overlaps.push_back(rect);
                }
            }
        }
    }

    void updateImageLists(const FrameSet &set) {
        bool changed = false;
        for (std::size_t p = 0; p < set.frames.size(); ++p) {
            const FrameImpl &frame = implOf(*set.frames[p]);
            if (!isImage(frame)) continue;
            // The |= doesn't short-circuit, so the insertion still happens after changed has
            // become true.
            changed |= insertSorted(frame.undistorted ? undistortedFrames : rawFrames, p);
        }
        // Undistorted images take precedence: as soon as one exists, raw images drop out of the
        // multi-camera list.
        if (changed) multiCameraFrames = undistortedFrames.empty() ? rawFrames : undistortedFrames;
    }

    void updateDirectImageFrames(const FrameSet &set, std::size_t m) {
        std::vector<std::size_t> collected;
        // A set has two direct image slots, hence the bound of 2. If no new slot is filled, the
        // earlier list is kept.
        for (std::size_t p = m; p < set.frames.size() && p < 2; ++p)
            if (set.images[p]) collected.push_back(p);
        if (collected.empty()) return;
        hasImageFrames = true;
        imageFrames = std::move(collected);
    }

    // The first frame with features takes a role and keeps it in later builds. A depth image with
    // features can hold both roles at once.
    void updatePreTrackedRoles(const FrameSet &set) {
        for (std::size_t p = 0; p < set.frames.size(); ++p) {
            const Frame &frame = *set.frames[p];
            const bool hasFeatures = !frame.monoFeatures.empty();
            if (preTrackedDepthFrame == -1 && isDepthImage(frame) && hasFeatures)
                setPreTrackedDepthFrame(static_cast<int>(p));
            if (preTrackedFrame == -1 && hasFeatures) preTrackedFrame = static_cast<std::int32_t>(p);
        }
    }

    // Pairs one image with one depth image unless a pair is already set or a pre-tracked frame
    // exists, which is why updatePreTrackedRoles runs first.
    void pairDepth(const FrameSet &set) {
        const auto &frames = set.frames;
        const std::size_t n = frames.size();
        const bool anyDepth = std::any_of(frames.begin(), frames.end(), [](auto &f) { return isDepthImage(*f); });
        const bool anyOther = std::any_of(frames.begin(), frames.end(), [](auto &f) { return !isDepthImage(*f); });
        if (n < 2 || !anyDepth || !anyOther || pairIsSet(alignedDepthPair) || pairIsSet(unalignedDepthPair) ||
            preTrackedFrame != -1)
            return;
        int image = -1, depth = -1;
        for (std::size_t k = 0; k < n; ++k) {
            if (image == -1 && isImage(*frames[k])) {
                if (undistortedFrames.size() > 1) util::throwInternalError(620);
                // The undistorted image is preferred even if a raw one comes earlier in the list;
                // more than one undistorted image is an error here.
                image = undistortedFrames.empty() ? int(k) : int(undistortedFrames[0]);
            }
            if (depth == -1 && isDepthImage(*frames[k])) depth = int(k);
            if (image != -1 && depth != -1) {
                const Record &a = frameRecords[image], &b = frameRecords[depth];
                // Equal sizes decide alignment: a 640x480 image with a 640x480 depth image is an
                // aligned pair, with a 320x240 one an unaligned pair.
                if (a.width == b.width && a.height == b.height)
                    setAlignedDepthPair(image, depth);
                else
                    setUnalignedDepthPair(image, depth);
                return;
            }
        }
    }

    // Matters mostly for records kept from an earlier build: the set's frames must still have the
    // same undistorted flag, source index and tags in the same positions.
    void checkConsistency(const FrameSet &set) const {
        for (std::size_t position : imageFrames) {
            if (position > 1) throw std::out_of_range("invalid vector subscript");
            if (!set.images[position]) util::throwInternalError(663);
        }
        for (std::size_t p = 0; p < set.frames.size(); ++p) {
            const FrameImpl &frame = implOf(*set.frames[p]);
            const Record &record = frameRecords[p];
            if (frame.undistorted != record.undistorted) util::throwInternalError(668);
            if (frame.ownSourceIndex != record.sourceIndex) util::throwInternalError(669);
            if (frame.tags != record.tags) util::throwInternalError(670);
        }
    }
};

} // namespace

FrameSetConfig::~FrameSetConfig() = default;

std::unique_ptr<FrameSetConfig> FrameSetConfig::create() { return std::make_unique<FrameSetConfigImpl>(); }

std::unique_ptr<FrameSetConfig> FrameSetConfig::clone(const FrameSetConfig &other) {
    auto copy = std::make_unique<FrameSetConfigImpl>();
    // Assigning through the base copies all state because the derived class has none; a field
    // added there would be lost here. The copy has its own records, so frames keep pointing at the
    // original's until linkFrames or build is called with the copy.
    static_cast<FrameSetConfig &>(*copy) = other;
    return copy;
}

} // namespace tracker
