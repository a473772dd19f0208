#ifndef ORVANTA_TRACKER_DESCRIPTORS_DESCRIPTOR_STORE_H
#define ORVANTA_TRACKER_DESCRIPTORS_DESCRIPTOR_STORE_H

// Key-point records with their descriptors, stored back to back: what a map
// point keeps of the images it was seen in, and what the descriptor tracker
// hands over with its tracks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace slam {

// Five 32-bit values as the key-point producer supplies them (viewing
// direction x, y, z, scale, log-scale); stored and returned unchanged.
struct DescriptorObservationBase {
    std::array<float, 5> values{};
};

// One stored key point with its descriptor.
class DescriptorObservation {
public:
    virtual const std::uint8_t *descriptor() const = 0;
    virtual ~DescriptorObservation();
};

// Non-owning view of one stored entry, valid until the store changes.
class DescriptorObservationView : public DescriptorObservationBase, public DescriptorObservation {
public:
    DescriptorObservationView(const DescriptorObservationBase &keyPoint, const std::uint8_t *bytes)
        : DescriptorObservationBase(keyPoint), bytes(bytes) {}
    const std::uint8_t *descriptor() const override { return bytes; }

private:
    const std::uint8_t *bytes;
};

struct DescriptorStore {
    std::uint64_t descriptorSize = 0;
    std::vector<DescriptorObservationBase> keyPoints;
    // Descriptor i occupies bytes [i * descriptorSize, (i + 1) * descriptorSize).
    std::vector<std::uint8_t> descriptors;

    // Appends a copy of the record and of the descriptor (`size` bytes, which
    // becomes the store's descriptor size) and returns the new entry's index.
    std::size_t reserveForAppend(const DescriptorObservationBase &keyPoint, const std::uint8_t *descriptor,
                                 std::uint64_t size);
    const std::uint8_t *descriptor(std::size_t i) const { return descriptors.data() + i * descriptorSize; }
    std::size_t size() const { return keyPoints.size(); }
    void clear();
};

// The entries of one store as views, in store order, made on the fly (no
// allocation); valid until the store changes. An empty range without a store.
class DescriptorObservationRange {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = DescriptorObservationView;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = DescriptorObservationView;

        Iterator(const DescriptorStore *store, std::size_t index) : store(store), index(index) {}
        DescriptorObservationView operator*() const {
            return DescriptorObservationView(store->keyPoints[index], store->descriptor(index));
        }
        Iterator &operator++() {
            ++index;
            return *this;
        }
        bool operator==(const Iterator &other) const { return index == other.index; }
        bool operator!=(const Iterator &other) const { return index != other.index; }

    private:
        const DescriptorStore *store;
        std::size_t index;
    };

    DescriptorObservationRange() = default;
    explicit DescriptorObservationRange(const DescriptorStore &store) : store(&store) {}
    Iterator begin() const { return Iterator(store, 0); }
    Iterator end() const { return Iterator(store, size()); }
    std::size_t size() const { return store ? store->size() : 0; }
    bool empty() const { return size() == 0; }

private:
    const DescriptorStore *store = nullptr;
};

} // namespace slam

#endif
