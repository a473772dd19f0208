/*
 * Fills the frames of one frame set and answers which of them play which role. Each refill, from
 * user input or from another set, reuses the frame objects and detaches them from their old
 * records. The layout supplies positions per role, and the queries check these against the frames
 * at hand; collectVioFrames chooses the one role that tracking gets. Most of the per-image
 * functions at the end answer from `images` once slot 0 is filled, and otherwise from that choice,
 * overwriting the caller's scratch list.
 */
#include "tracker/frame/frame_set.h"

#include "orvanta/input_frame.h"
#include "tracker/frame/frame_impl.h"
#include "tracker/frame/image.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"

#include <cstring>
#include <stdexcept>

namespace tracker {
namespace {

// Zero, negative and NaN inputs all count as not given.
std::optional<float> positiveOrNone(float value) {
    if (value > 0.0f) return value;
    return std::nullopt;
}

// Returns without touching `out` when there is no usable data, so the caller clears it first.
// extraData is untyped, and the type number must match before the cast below.
void readFreakFeatures(const orvanta::InputFrame &input, std::vector<odometry::FreakDescriptorFeature> &out) {
    if (!input.extraData) return;
    if (input.extraDataType != FREAK_INPUT_DATA_TYPE) {
        std::fprintf(stderr,
                     "Orvanta WARN: inputFrame.extraData is not nullptr and inputFrame.extraDataType is unknown type "
                     "(%d)! Ignoring it\n",
                     input.extraDataType);
        return;
    }
    const auto &list = *static_cast<const FreakInputList *>(input.extraData);
    out.resize(list.count);
    for (std::size_t i = 0; i < list.count; ++i) {
        const FreakInputFeature &record = list.records[i];
        odometry::FreakDescriptorFeature &feature = out[i];
        feature.descriptor = record.descriptor;
        feature.x = record.x;
        feature.y = record.y;
        feature.response = record.response;
        feature.scale = static_cast<float>(record.scale);
        feature.extra = -1.0f;
    }
}

// Depth frames carry a bitmap as well, so having one is not enough.
bool isImageFrame(const Frame &frame) { return frame.bitmap && !frame.isDepth(); }

void checkIndex(std::size_t index, std::size_t size) {
    if (index >= size) throw std::out_of_range("invalid vector subscript");
}

} // namespace

// Leaves the bitmap, the features and the own input values alone. setFromInput overwrites them
// right after, and copyFrom relies on this when a frame is copied onto itself.
void FrameImpl::releaseForRefill() {
    present = true;
    record = nullptr;
    camera.reset();
    attachment.reset();
    depthFrame.reset();
    pyramid.reset();
    stereoReprojection.setZero();
}

// Unlike a refill, this leaves the frame absent. The frame object itself stays usable for the next
// set.
void FrameImpl::reset() {
    present = false;
    record = nullptr;
    camera.reset();
    bitmap.reset();
    depthFrame.reset();
    attachment.reset();
    pyramid.reset();
    stereoReprojection.setZero();
    depth = false;
    ownDepthScale = -1.0;
    monoFeatures.clear();
    orbFeatures.clear();
    freakFeatures.clear();
    tags.clear();
    undistorted = false;
    ownSourceIndex = -1;
    ownInputWidth = -1;
    ownInputHeight = -1;
    imuToCameraOverride.setZero();
    extraValue.reset();
}

void FrameImpl::setFromInput(const orvanta::InputFrame &input) {
    releaseForRefill();
    if (input.data) {
        // The const_cast is there because createReference takes a mutable pointer. The bitmap
        // points into the caller's buffer, which must stay valid as long as this frame, or one
        // that shares the bitmap through copyFrom, uses it.
        std::unique_ptr<orvanta::Bitmap> reference = orvanta::Bitmap::createReference(
            input.width, input.height, input.colorFormat, const_cast<std::uint8_t *>(input.data), input.stride);
        // The unchecked cast relies on createReference making a util::Bitmap. release() hands the
        // ownership to the shared pointer.
        bitmap.reset(static_cast<util::Bitmap *>(reference.release()));
    } else {
        bitmap.reset();
    }
    ownInputWidth = input.width;
    ownInputHeight = input.height;
    // A null feature pointer gives an empty range whatever featureCount says.
    monoFeatures.assign(input.features, input.features + (input.features ? input.featureCount : 0));
    orbFeatures.clear();
    freakFeatures.clear();
    imuToCameraOverride.setZero();
    extraValue.reset();
    undistorted = false;
    ownSourceIndex = -1;
    depth = input.isDepth;
    ownDepthScale = static_cast<double>(input.depthScale);
    tags.clear();
    ownExposureTime = positiveOrNone(input.exposureTime);
    ownGain = positiveOrNone(input.gain);
    readFreakFeatures(input, freakFeatures);
}

// Takes over the input side only. Camera, depth frame, pyramid, attachment, reprojection and
// record end up empty, even when a frame is copied onto itself, so they have to be supplied again
// afterwards.
void FrameImpl::copyFrom(const Frame &otherFrame) {
    const FrameImpl &other = implOf(otherFrame);
    const bool self = &other == this;
    std::shared_ptr<util::Bitmap> sharedBitmap = other.bitmap;
    releaseForRefill();
    bitmap = std::move(sharedBitmap);
    if (!self) {
        monoFeatures = other.monoFeatures;
        orbFeatures = other.orbFeatures;
        freakFeatures = other.freakFeatures;
        ownInputWidth = other.ownInputWidth;
        ownInputHeight = other.ownInputHeight;
        imuToCameraOverride = other.imuToCameraOverride;
        extraValue = other.extraValue;
        undistorted = other.undistorted;
        ownSourceIndex = other.ownSourceIndex;
        depth = other.depth;
        ownDepthScale = other.ownDepthScale;
        tags = other.tags;
        ownExposureTime = other.exposureTime();
        ownGain = other.gain();
    }
}

const FrameSetConfig::FrameRecord &FrameImpl::frameRecord() const {
    if (!record) util::throwError("Frame has no layout record; build the frame-set layout first.");
    return *record;
}

int FrameImpl::framePosition() const { return static_cast<int>(frameRecord().position); }
int FrameImpl::width() const { return frameRecord().width; }
int FrameImpl::height() const { return frameRecord().height; }
Eigen::Matrix4d FrameImpl::imuToCamera() const { return frameRecord().imuToCamera; }
RollingShutter FrameImpl::rollingShutter() const { return frameRecord().rollingShutter; }
bool FrameImpl::isUndistorted() const { return frameRecord().undistorted; }
int FrameImpl::sourceIndex() const { return frameRecord().sourceIndex; }
int FrameImpl::cameraIndex() const { return static_cast<int>(frameRecord().cameraIndex); }

FrameSet::FrameSet() = default;
FrameSet::~FrameSet() = default;
FrameSet::FrameSet(FrameSet &&) noexcept = default;
FrameSet &FrameSet::operator=(FrameSet &&) noexcept = default;

// Keeps the frame objects and their number but marks each one absent.
void FrameSet::reset(double newTime, int newNumber, std::shared_ptr<const FrameSetConfig> layout) {
    config = std::move(layout);
    time = inputTime = newTime;
    number = newNumber;
    for (auto &frame : frames) frame->reset();
    extraRecords.clear();
    images[0].reset();
    images[1].reset();
}

// A negative frameCount takes every input frame; otherwise the first frameCount are taken, such as
// frames 0 and 1 of three for a count of 2.
void FrameSet::resetFromInput(const orvanta::InputFrameSet &input, std::shared_ptr<const FrameSetConfig> layout,
                              int frameCount) {
    const std::size_t count = frameCount < 0 ? input.frameCount : static_cast<std::size_t>(frameCount);
    // Checked before anything is written, so a count that is too large leaves the set as it was.
    if (count > input.frameCount) throw std::out_of_range("invalid vector subscript");
    config = std::move(layout);
    time = inputTime = input.time;
    number = input.number;
    resize(count);
    for (std::size_t i = 0; i < count; ++i) frames[i]->setFromInput(input.frames[i]);
    images[0].reset();
    images[1].reset();
}

void FrameSet::resetFrom(const FrameSet &other, std::shared_ptr<const FrameSetConfig> layout, int frameCount) {
    const std::size_t count = frameCount < 0 ? other.frames.size() : static_cast<std::size_t>(frameCount);
    if (count > other.frames.size()) throw std::out_of_range("invalid vector subscript");
    config = std::move(layout);
    time = inputTime = other.time;
    number = other.number;
    resize(count);
    // `other` may be this very set. The resize then only drops the frames beyond the count, and
    // copyFrom copes with copying onto itself.
    for (std::size_t i = 0; i < count; ++i) frames[i]->copyFrom(*other.frames[i]);
    if (&other != this) extraRecords = other.extraRecords;
    // Taken over from the other set, whereas resetFromInput empties both slots.
    images = other.images;
}

// Shrinking destroys the last frames, and pointers to them in earlier lists dangle. Growing leaves
// existing frames at their addresses, as each is allocated on its own, and adds absent ones.
void FrameSet::resize(std::size_t count) {
    while (frames.size() > count) frames.pop_back();
    while (frames.size() < count) frames.push_back(std::make_unique<FrameImpl>());
}

const FrameSetConfig &FrameSet::layout() const {
    if (!config) util::throwError("Frame set has no layout.");
    return *config;
}

// The position is signed because layouts use negative values for a role without a frame; those
// throw here.
const Frame *FrameSet::frameAt(std::int64_t position) const {
    if (position < 0 || static_cast<std::size_t>(position) >= frames.size())
        throw std::out_of_range("invalid vector subscript");
    return frames[static_cast<std::size_t>(position)].get();
}

// Has no range check of its own; anyListed tests the position before it calls this.
bool FrameSet::presentAt(std::size_t position) const { return implOf(*frames[position]).present; }

bool FrameSet::usesAllFrames() const { return layout().descriptorKind != DESCRIPTORS_NONE; }
std::int32_t FrameSet::allFramesMode() const { return layout().descriptorKind; }
// Reports a flag of the layout only. The number of images in the set is not looked at.
bool FrameSet::isStereo() const { return layout().hasImageFrames; }
bool FrameSet::hasPreTrackedFrame() const { return layout().preTrackedFrame >= 0; }
bool FrameSet::hasPreTrackedDepthFrame() const { return layout().preTrackedDepthFrame >= 0; }

namespace {

// Checks positions only, not whether the two frames are present.
bool validPair(const FrameSetConfig::DepthPair &pair, std::size_t n) {
    for (std::int32_t position : pair)
        if (position < 0 || static_cast<std::size_t>(position) >= n) return false;
    return true;
}

// Scan of a role list that stops at the first position beyond the set.
template <class Test>
bool anyListed(const std::vector<std::size_t> &positions, std::size_t n, Test test) {
    // With three frames and the list {0, 5, 1}, a failed test at 0 is followed by 5, which ends
    // the scan with false; position 1 is not examined.
    for (std::size_t position : positions) {
        if (position >= n) return false;
        if (test(position)) return true;
    }
    return false;
}

} // namespace

bool FrameSet::hasAlignedDepthPair() const { return validPair(layout().alignedDepthPair, frames.size()); }
bool FrameSet::hasUnalignedDepthPair() const { return validPair(layout().unalignedDepthPair, frames.size()); }

bool FrameSet::hasMultiCameraFrames() const {
    return anyListed(layout().multiCameraFrames, frames.size(),
                     [&](std::size_t p) { return presentAt(p) && isImageFrame(*frames[p]); });
}

// Reads the frame's own flag, because isUndistorted() would throw for a frame that has no record
// yet.
bool FrameSet::hasUnmarkedFrames() const {
    return anyListed(layout().rawFrames, frames.size(), [&](std::size_t p) {
        return presentAt(p) && isImageFrame(*frames[p]) && !implOf(*frames[p]).undistorted;
    });
}

bool FrameSet::hasMarkedFrames() const {
    return anyListed(layout().undistortedFrames, frames.size(), [&](std::size_t p) {
        return presentAt(p) && isImageFrame(*frames[p]) && implOf(*frames[p]).undistorted;
    });
}

bool FrameSet::hasTrackableInput() const {
    const FrameSetConfig &l = layout();
    if (l.descriptorKind != DESCRIPTORS_NONE || hasMultiCameraFrames() || hasAlignedDepthPair() ||
        hasUnalignedDepthPair())
        return true;
    // True as soon as the layout names a pre-tracked frame of either kind or has image frames.
    return !(l.preTrackedDepthFrame < 0 && l.preTrackedFrame < 0 && !l.hasImageFrames);
}

const Frame *FrameSet::getPreTrackedFrame() const { return frameAt(layout().preTrackedFrame); }
const Frame *FrameSet::getPreTrackedDepthFrame() const { return frameAt(layout().preTrackedDepthFrame); }

// Ask hasAlignedDepthPair() first: a pair with a negative position or one beyond the set makes
// frameAt throw.
FrameSet::FramePair FrameSet::getAlignedDepthPair() const {
    const auto &pair = layout().alignedDepthPair;
    return {frameAt(pair[0]), frameAt(pair[1])};
}

FrameSet::FramePair FrameSet::getUnalignedDepthPair() const {
    const auto &pair = layout().unalignedDepthPair;
    return {frameAt(pair[0]), frameAt(pair[1])};
}

namespace {

// Positions beyond the set are errors; absent frames give null entries.
void listStrict(const std::vector<std::unique_ptr<Frame>> &frames, const std::vector<std::size_t> &positions,
                FrameSet::FrameList &out) {
    out.clear();
    for (std::size_t position : positions) {
        checkIndex(position, frames.size());
        const Frame &frame = *frames[position];
        // A null entry instead of a gap keeps index i of the list in step with index i of the
        // role's positions.
        out.push_back(implOf(frame).present ? &frame : nullptr);
    }
}

// Positions beyond the set and frames failing the test give null entries.
template <class Test>
void listTested(const std::vector<std::unique_ptr<Frame>> &frames, const std::vector<std::size_t> &positions,
                FrameSet::FrameList &out, Test test) {
    out.clear();
    for (std::size_t position : positions) {
        const Frame *frame = position < frames.size() ? frames[position].get() : nullptr;
        // The order matters: the null check protects the ones after it, and the caller's test sees
        // only present image frames.
        out.push_back(frame && implOf(*frame).present && isImageFrame(*frame) && test(*frame) ? frame : nullptr);
    }
}

} // namespace

void FrameSet::getAllFrames(FrameList &out) const { listStrict(frames, layout().allFrames, out); }
void FrameSet::getStereoFrames(FrameList &out) const { listStrict(frames, layout().imageFrames, out); }

void FrameSet::getMultiCameraFrames(FrameList &out) const {
    listTested(frames, layout().multiCameraFrames, out, [](const Frame &) { return true; });
}

void FrameSet::getUnmarkedFrames(FrameList &out) const {
    listTested(frames, layout().rawFrames, out, [](const Frame &f) { return !implOf(f).undistorted; });
}

void FrameSet::getMarkedFrames(FrameList &out) const {
    listTested(frames, layout().undistortedFrames, out, [](const Frame &f) { return implOf(f).undistorted; });
}

// The first match wins: descriptors, a single pre-tracked frame, an aligned depth pair, an
// unaligned one, multi-camera frames, and last the layout's image frames. A layout with both a
// pre-tracked frame and a depth pair thus yields just the pre-tracked frame.
void FrameSet::collectVioFrames(FrameList &out) const {
    const FrameSetConfig &l = layout();
    if (l.descriptorKind != DESCRIPTORS_NONE) return getAllFrames(out);
    if (l.preTrackedDepthFrame >= 0 || l.preTrackedFrame >= 0) {
        out.clear();
        // The depth variant goes first if both are set. frameAt does not turn an absent frame into
        // null as the list functions do.
        out.push_back(frameAt(l.preTrackedDepthFrame >= 0 ? l.preTrackedDepthFrame : l.preTrackedFrame));
        return;
    }
    // An incomplete aligned pair is passed over, and the unaligned one gets its turn.
    for (const FrameSetConfig::DepthPair *pair : {&l.alignedDepthPair, &l.unalignedDepthPair}) {
        if (!validPair(*pair, frames.size())) continue;
        out.clear();
        out.push_back(frameAt((*pair)[0]));
        out.push_back(frameAt((*pair)[1]));
        return;
    }
    if (hasMultiCameraFrames()) return getMultiCameraFrames(out);
    getStereoFrames(out);
}

void FrameSet::getVioFrames(FrameList &out) const { collectVioFrames(out); }

// The overlaps in a frame's record name the other frame by layout position, and the inner loop
// turns that into an index of `list`. If the list holds positions 2 and 3, an overlap of frame 2
// with frameB = 3 is reported with indices 0 and 1. Overlaps with frames outside the list are
// dropped, and the opposite direction appears only if frame 3 records it. Every non-null frame
// needs its record linked.
void FrameSet::getOverlappingFramePairs(const FrameList &list, std::vector<FramePairOverlap> &out) const {
    out.clear();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i]) continue;
        for (const OverlapRect &rect : implOf(*list[i]).frameRecord().overlaps) {
            for (std::size_t j = 0; j < list.size(); ++j) {
                if (j == i || !list[j] || implOf(*list[j]).frameRecord().position != rect.frameB) continue;
                out.push_back({list[i], list[j], rect.left, rect.top, rect.right, rect.bottom, i, j});
                break;
            }
        }
    }
}

// The frame belongs to the set; `scratch` is just working space. An empty list or a null first
// entry throws, so the result can be used without a check.
const Frame *FrameSet::firstVioFrame(FrameList &scratch) const {
    collectVioFrames(scratch);
    const Frame *frame = util::at(scratch, 0);
    if (!frame) util::throwError("The first VIO frame is missing.");
    return frame;
}

namespace {

const Frame &vioFrame(const FrameSet::FrameList &frames, std::size_t index) {
    const Frame *frame = util::at(frames, index);
    if (!frame) util::throwError("VIO frame %zu is missing.", index);
    return *frame;
}

// `images` has two slots, so a third index is an error even when tracking has more frames.
void checkImageSlot(std::size_t index) { checkIndex(index, 2); }

} // namespace

std::size_t FrameSet::vioFrameCount(FrameList &scratch) const {
    // Slot 1 counts only if slot 0 is filled. The list size returned further down includes null
    // entries.
    if (images[0]) return images[1] ? 2 : 1;
    collectVioFrames(scratch);
    return scratch.size();
}

util::Bitmap *FrameSet::vioFrameImage(std::size_t index, FrameList &scratch) const {
    if (images[0]) {
        checkImageSlot(index);
        // With slot 0 alone the count is 1, so index 1 throws here before the empty slot is
        // dereferenced.
        checkIndex(index, vioFrameCount(scratch));
        return images[index]->getBitmapPointer();
    }
    collectVioFrames(scratch);
    return vioFrame(scratch, index).bitmap.get();
}

// The camera comes from the frame list even when `images` is filled.
std::shared_ptr<const Camera> FrameSet::vioFrameShared(std::size_t index, FrameList &scratch) const {
    collectVioFrames(scratch);
    return vioFrame(scratch, index).camera;
}

const cv::Mat *FrameSet::vioFrameMat(std::size_t index, FrameList &scratch) const {
    checkImageSlot(index);
    // Tests the requested slot rather than slot 0, so an empty slot 1 falls back to the frame
    // list. The matrix returned belongs to the image or to the frame's bitmap and lives no longer
    // than that.
    if (images[index]) {
        auto *cpu = dynamic_cast<CpuImage *>(images[index].get());
        if (!cpu) util::throwError("Image %zu has no CPU matrix.", index);
        return &cpu->getMat();
    }
    collectVioFrames(scratch);
    const Frame &frame = vioFrame(scratch, index);
    return frame.bitmap ? &frame.bitmap->getMat() : nullptr;
}

// Answers null for an empty second slot or an index past the list, where vioFrameImage throws. A
// null entry inside the list is still an error. It takes no scratch list and therefore makes its
// own.
std::shared_ptr<util::Bitmap> FrameSet::vioFrameBitmap(std::size_t index) const {
    if (images[0]) {
        checkImageSlot(index);
        return images[index] ? images[index]->getBitmap() : nullptr;
    }
    FrameList own;
    collectVioFrames(own);
    if (index >= own.size()) return nullptr;
    return vioFrame(own, index).bitmap;
}

std::shared_ptr<util::Bitmap> FrameSet::vioFrameColorBitmap(std::size_t index, FrameList &scratch) const {
    if (images[0]) {
        checkImageSlot(index);
        checkIndex(index, vioFrameCount(scratch));
        return images[index]->getAttachment();
    }
    collectVioFrames(scratch);
    const Frame &frame = vioFrame(scratch, index);
    // Without a separate colour version the ordinary bitmap is returned, which may be grey or
    // null.
    return frame.colorBitmap ? frame.colorBitmap : frame.bitmap;
}

// Looks in the image slot first, then in the second frame of a depth pair, then in the first
// tracked frame. The result is null if the chosen place has no depth attached.
std::shared_ptr<DepthFrame> FrameSet::depthSourceFrame(FrameList &scratch) const {
    if (images[0]) return images[0]->getDepthFrame();
    if (hasAlignedDepthPair()) return getAlignedDepthPair().second->depthFrame;
    if (hasUnalignedDepthPair()) return getUnalignedDepthPair().second->depthFrame;
    return firstVioFrame(scratch)->depthFrame;
}

bool FrameSet::hasDepthData(FrameList &scratch) const {
    if (images[0]) return images[0]->hasDepth();
    // A valid pair is enough for a yes. Its second frame's depthFrame is not examined, so callers
    // of depthSourceFrame still have to check for null.
    if (hasAlignedDepthPair() || hasUnalignedDepthPair()) return true;
    return firstVioFrame(scratch)->depthFrame != nullptr;
}

} // namespace tracker
