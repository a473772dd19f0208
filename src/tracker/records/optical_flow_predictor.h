#ifndef ORVANTA_TRACKER_RECORDS_OPTICAL_FLOW_PREDICTOR_H
#define ORVANTA_TRACKER_RECORDS_OPTICAL_FLOW_PREDICTOR_H

#include "tracker/records/feature.h"

#include <functional>
#include <vector>

namespace tracker {

class Frame;

// Expected positions in frame B of points seen in frame A, asked before
// tracking or matching them: (points in A, their track ids, frame A, frame B,
// aIsPrevious, bIsPrevious, output). The two flags are 1 when that frame's
// points come from the previous frame set, 0 when from the current one. The
// output always gets exactly one point per input point, in input order.
using OpticalFlowPredictor = std::function<void(const std::vector<Feature::Point> &, const std::vector<int> &,
                                                const Frame *, const Frame *, int, int, std::vector<Feature::Point> &)>;

} // namespace tracker

#endif
