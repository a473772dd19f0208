#ifndef ORVANTA_TRACKER_DESCRIPTORS_DESCRIPTOR_UTILS_IMPL_H
#define ORVANTA_TRACKER_DESCRIPTORS_DESCRIPTOR_UTILS_IMPL_H

#include "tracker/descriptors/descriptors.h"

namespace slam {

// The exhaustive utilities, without looking at the configured matcher kind
// (the built-in ORB kind always uses them).
std::unique_ptr<DescriptorUtils> makeExhaustiveDescriptorUtils(const DescriptorProperties &properties);

} // namespace slam

#endif
