#include "tracker/descriptors/descriptor_store.h"

#include "util/base/error.h"

#include <algorithm>

namespace slam {

DescriptorObservation::~DescriptorObservation() = default;

std::size_t DescriptorStore::reserveForAppend(const DescriptorObservationBase &keyPoint, const std::uint8_t *descriptor,
                                              std::uint64_t size) {
    // Entries of one store all have one length; a change would misalign every later entry.
    ORVANTA_ASSERT(keyPoints.empty() || size == descriptorSize, 22);
    descriptorSize = size;
    const std::size_t offset = descriptors.size();
    descriptors.resize(offset + size);
    std::copy(descriptor, descriptor + size, descriptors.begin() + static_cast<std::ptrdiff_t>(offset));
    keyPoints.push_back(keyPoint);
    return keyPoints.size() - 1;
}

void DescriptorStore::clear() {
    descriptorSize = 0;
    keyPoints.clear();
    descriptors.clear();
}

} // namespace slam
