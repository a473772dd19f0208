/*
 * Stores key points and their descriptors in flat parallel arrays. Key point i owns a contiguous
 * run of descriptors, given by firstDescriptor[i] and descriptorCount[i], and descriptor j starts
 * at byte j * descriptorLength. Runs stay contiguous because descriptors are attached only to the
 * newest key point, so add a key point first, then its descriptors.
 */
#include "tracker/descriptors/key_points_with_descriptors.h"

#include "util/base/checked_access.h"
#include "util/base/error.h"

namespace slam {

void KeyPointsWithDescriptors::addKeyPoint(const KeyPoint &keyPoint) {
    keyPoints.push_back(keyPoint);
    // The run starts where the descriptors end now. With 32-byte descriptors, two on the first key
    // point and one on the second give starts 0 and 2, and the third descriptor begins at byte 64.
    firstDescriptor.push_back(descriptorInfo.size());
    descriptorCount.push_back(0);
}

void KeyPointsWithDescriptors::addDescriptor(const std::uint8_t *data, std::uint64_t length, std::int32_t octave,
                                             float angle) {
    ORVANTA_ASSERT(!keyPoints.empty(), 31);
    // The first descriptor fixes the length for the container; later ones must match it, because
    // byte offsets are computed from this single value.
    if (descriptorLength == 0) descriptorLength = length;
    descriptorBytes.insert(descriptorBytes.end(), data, data + length);
    descriptorInfo.push_back({octave, angle});
    ++descriptorCount.back();
}

void KeyPointsWithDescriptors::clear() {
    descriptorLength = 0;
    keyPoints.clear();
    descriptorInfo.clear();
    descriptorBytes.clear();
    firstDescriptor.clear();
    descriptorCount.clear();
}

void KeyPointsWithDescriptors::assign(const KeyPointsWithDescriptors &other) {
    if (this != &other) *this = other;
}

std::size_t KeyPointsWithDescriptors::appendFrom(const KeyPointsWithDescriptors &other, std::size_t i) {
    if (&other == this) {
        // Appending would move the storage being read.
        const KeyPointsWithDescriptors copy = other;
        // Recurses once at most, as the copy is a different object.
        return appendFrom(copy, i);
    }
    addKeyPoint(util::at(other.keyPoints, i));
    const std::uint64_t first = util::at(other.firstDescriptor, i);
    const std::uint64_t count = util::at(other.descriptorCount, i);
    for (std::uint64_t j = first; j < first + count; ++j) {
        const DescriptorInfo &info = util::at(other.descriptorInfo, j);
        addDescriptor(other.descriptorBytes.data() + j * other.descriptorLength, other.descriptorLength, info.octave,
                      info.angle);
    }
    return count;
}

DescriptorRange KeyPointsWithDescriptors::descriptorRange(std::size_t i) const {
    const std::uint64_t first = util::at(firstDescriptor, i);
    const std::uint64_t count = util::at(descriptorCount, i);
    DescriptorRange range;
    range.begin.info = descriptorInfo.data() + first;
    range.begin.bytes = descriptorBytes.data() + first * descriptorLength;
    range.begin.descriptorLength = descriptorLength;
    // Both ends share the same base pointers and differ only in index, so a key point without
    // descriptors gives begin equal to end.
    range.begin.index = 0;
    range.end = range.begin;
    range.end.index = count;
    return range;
}

const KeyPointsWithDescriptors::KeyPoint &KeyPointsWithDescriptors::keyPoint(std::size_t i) const {
    return util::at(keyPoints, i);
}

DescriptorRange::View DescriptorRange::resolve(const Position &position) {
    View view;
    // Without info the octave and angle stay 0. The position must lie before the range's end.
    if (position.info) {
        view.octave = position.info[position.index].octave;
        view.angle = position.info[position.index].angle;
    }
    view.bytes = position.bytes + position.descriptorLength * position.index;
    view.descriptorLength = position.descriptorLength;
    return view;
}

KeyPointsWithDescriptors &FrameKeyPoints::forCamera(std::int32_t cameraIndex) {
    kind = PER_CAMERA;
    // A later insertion may rehash the map and invalidate this reference.
    return perCamera[cameraIndex];
}

std::vector<FrameKeyPoints::Link> &FrameKeyPoints::useLinks() {
    kind = LINKS;
    return linkList;
}

} // namespace slam
