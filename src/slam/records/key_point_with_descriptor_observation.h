#ifndef ORVANTA_SLAM_RECORDS_KEY_POINT_WITH_DESCRIPTOR_OBSERVATION_H
#define ORVANTA_SLAM_RECORDS_KEY_POINT_WITH_DESCRIPTOR_OBSERVATION_H

// One descriptor of an image key point, as a query of the reprojection
// search: the key point's distorted pixel and index with a view of its
// descriptor and key-point record (direction, scale, log-scale; a zero
// direction and log-scale -1 mean unknown). Consecutive records with equal
// index are the descriptors of one key point. The view does not own the
// descriptor bytes: they must outlive the record.

#include "tracker/descriptors/descriptor_store.h"

#include <cstdint>

namespace slam {

// The log-scale value of a key-point record whose scale is unknown.
constexpr float UNKNOWN_LOG_SCALE = -1.0f;

struct KeyPointWithDescriptorObservation {
    float x = 0.0f;
    float y = 0.0f;
    std::int32_t keyPointIndex = 0;
    DescriptorObservationView observation;

    KeyPointWithDescriptorObservation(float x, float y, std::int32_t keyPointIndex,
                                      const DescriptorObservationBase &keyPoint, const std::uint8_t *descriptor)
        : x(x), y(y), keyPointIndex(keyPointIndex), observation(keyPoint, descriptor) {}
};

} // namespace slam

#endif
