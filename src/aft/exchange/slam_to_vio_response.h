#ifndef ORVANTA_AFT_EXCHANGE_SLAM_TO_VIO_RESPONSE_H
#define ORVANTA_AFT_EXCHANGE_SLAM_TO_VIO_RESPONSE_H

// What the SLAM side answers: the key frames the VIO side takes over (as
// fixed anchors, or a dense prior over them) and an optional rigid transform
// of the whole map. Responses are moved between the worker and the reader,
// never copied.

#include "slam/records/map_records.h"
#include "solver/records/problem_adapter.h"
#include "util/math/se3.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace slam {
class Map;
}

namespace aft {

struct SlamToVioResponse {
    // Set in dense-prior mode; then `marginalPrior` is meaningful.
    bool hasMarginalPrior = false;
    solver::MarginalPrior marginalPrior;
    // The key frames the VIO side takes over (as plain copies, only those
    // SLAM moved); created on the first computation, cleared and refilled on
    // later ones.
    std::unique_ptr<slam::Map> map;
    // Key frames newly shared by SLAM, ascending by id.
    std::vector<slam::VariableId> sharedVariables;
    // The step failed; the response must not be applied.
    bool failed = false;
    // SLAM moved its whole map by `mapTransform`; the VIO side moves its map
    // the same way before anything else.
    bool hasMapTransform = false;
    util::SE3d mapTransform;
    // The number of the message this response answers.
    std::uint64_t answeredMessage = 0;

    SlamToVioResponse();
    ~SlamToVioResponse();
    SlamToVioResponse(SlamToVioResponse &&) noexcept;
    SlamToVioResponse &operator=(SlamToVioResponse &&) noexcept;
    SlamToVioResponse(const SlamToVioResponse &) = delete;
    SlamToVioResponse &operator=(const SlamToVioResponse &) = delete;

    // The response's map, created empty when the response has none yet.
    slam::Map &mapForFill();
};

} // namespace aft

#endif
