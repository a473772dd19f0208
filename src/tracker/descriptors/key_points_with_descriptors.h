#ifndef ORVANTA_TRACKER_DESCRIPTORS_KEY_POINTS_WITH_DESCRIPTORS_H
#define ORVANTA_TRACKER_DESCRIPTORS_KEY_POINTS_WITH_DESCRIPTORS_H

// One image's key points, each with zero or more descriptors (a key point
// seen on several pyramid levels may carry one per level). Plain values: all
// storage is owned here, and ranges into it go stale when it changes.

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace slam {

struct DescriptorRange;

class KeyPointsWithDescriptors {
public:
    // Pixels of the full-resolution image; the rest is present only where the
    // detector knows it.
    struct Optional {
        bool present = false;
        float value = 0.0f;
    };
    struct KeyPoint {
        float x = 0.0f;
        float y = 0.0f;
        Optional response;
        Optional size;
        Optional angle; // degrees
    };
    struct DescriptorInfo {
        std::int32_t octave = 0; // pyramid level
        float angle = 0.0f; // degrees
    };

    // Bytes per descriptor; 0 until the first descriptor is added.
    std::uint64_t descriptorLength = 0;
    std::vector<KeyPoint> keyPoints;
    std::vector<DescriptorInfo> descriptorInfo;
    std::vector<std::uint8_t> descriptorBytes;
    std::vector<std::uint64_t> firstDescriptor;
    std::vector<std::uint64_t> descriptorCount;

    void addKeyPoint(const KeyPoint &keyPoint);
    // Attaches a descriptor to the last key point; there must be one.
    void addDescriptor(const std::uint8_t *data, std::uint64_t length, std::int32_t octave, float angle);
    void addDescriptor(const std::uint8_t *data, std::uint64_t length) { addDescriptor(data, length, 0, 0.0f); }
    // Empties everything, keeping the capacity.
    void clear();
    void assign(const KeyPointsWithDescriptors &other);
    // Key point i of `other` with all its descriptors; returns how many descriptors came along.
    std::size_t appendFrom(const KeyPointsWithDescriptors &other, std::size_t i);

    DescriptorRange descriptorRange(std::size_t i) const;
    const KeyPoint &keyPoint(std::size_t i) const;
    std::size_t size() const { return keyPoints.size(); }
};

// The descriptors of one key point, as a pair of positions to step between.
struct DescriptorRange {
    struct Position {
        const KeyPointsWithDescriptors::DescriptorInfo *info = nullptr; // first entry of the key point
        const std::uint8_t *bytes = nullptr;
        std::uint64_t descriptorLength = 0;
        std::uint64_t index = 0;

        Position &operator++() {
            ++index;
            return *this;
        }
        bool operator==(const Position &other) const { return bytes == other.bytes && index == other.index; }
        bool operator!=(const Position &other) const { return !(*this == other); }
    };

    // One resolved descriptor.
    struct View {
        std::int32_t octave = 0;
        float angle = 0.0f;
        const std::uint8_t *bytes = nullptr;
        std::uint64_t descriptorLength = 0;
    };

    Position begin;
    Position end;

    static View resolve(const Position &position);
};

// The key points of one key frame: one container per camera, and the links
// from key points to the map points made of them.
struct FrameKeyPoints {
    struct Link {
        std::uint64_t frameIndex = 0; // camera of the feature view
        std::uint64_t keyPointIndex = 0; // in that camera's key-point list
        std::int32_t mapPointId = -1;
    };
    enum Kind : std::int32_t { NEW = 0, PER_CAMERA = 1, LINKS = 2 };

    std::int32_t kind = NEW;
    absl::flat_hash_map<std::int32_t, KeyPointsWithDescriptors> perCamera;

    // Inserts an empty container for a camera not seen yet.
    KeyPointsWithDescriptors &forCamera(std::int32_t cameraIndex);
    // Throws the hash map's own error for a camera without key points.
    const KeyPointsWithDescriptors &camera(std::int32_t cameraIndex) const { return perCamera.at(cameraIndex); }
    std::vector<Link> &useLinks();
    const std::vector<Link> &links() const { return linkList; }

private:
    std::vector<Link> linkList;
};

} // namespace slam

#endif
