#ifndef ORVANTA_API_OUTPUTS_VIO_OUTPUT_JSON_H
#define ORVANTA_API_OUTPUTS_VIO_OUTPUT_JSON_H

// The one-line JSON text of an output, and the session's extras document:
// quantities (covariances, travelled distance, biases, stationarity, quality,
// pose trail) that exist nowhere else in the public output. Objects are
// written with their keys in ascending byte order.

#include "orvanta/vio_output.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace odometry {
class Output;
}

namespace api {

struct TravelledDistance;

// The document every session starts from.
nlohmann::json createOutputExtrasDocument();

// Sets this output's extras; keys once set keep their last value. The pose
// trail is written only when `poseTrail` is given (already converted).
void updateOutputExtras(nlohmann::json &document, const odometry::Output &output, const TravelledDistance &distance,
                        const std::vector<orvanta::Pose> *poseTrail);

// The output's members merged over the extras text (which may be empty).
std::string outputJson(const orvanta::VioOutput &output, const std::string &extraJson);

} // namespace api

#endif
