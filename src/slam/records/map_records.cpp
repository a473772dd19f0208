/*
 * Turns an absolute pose sample into a key-frame prior of the one kind that carries data.
 */
#include "slam/records/map_records.h"

namespace slam {

KeyFramePrior KeyFramePrior::fromAbsolutePoseSample(const AbsolutePoseSample &sample) {
    KeyFramePrior prior;
    prior.kind = ABSOLUTE_POSE;
    prior.time = sample.time;
    prior.position = sample.position;
    prior.positionCovariance = sample.positionCovariance;
    // The orientation and its covariance are copied even when this is false.
    prior.hasOrientation = sample.hasOrientation;
    prior.orientation = sample.orientation;
    prior.orientationCovariance = sample.orientationCovariance;
    return prior;
}

} // namespace slam
