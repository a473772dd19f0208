#ifndef ORVANTA_API_EXPOSURE_EXPOSURE_CANDIDATES_H
#define ORVANTA_API_EXPOSURE_EXPOSURE_CANDIDATES_H

// The exposure times automatic exposure tries around the current one.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace api {

// Index of the value of the ascending, non-empty list nearest to x; the lower
// one on a tie.
std::size_t nearestAllowedExposure(const std::vector<std::uint32_t> &allowed, float x);

// Fills `out` (emptied first; its storage is reused) with `current`, then
// times stepped up and down from it by growing factors within [minimum,
// maximum]. With a non-empty ascending `allowed` list every step moves to an
// allowed value at least one further out than the step before.
void buildExposureCandidates(std::uint32_t current, std::uint32_t minimum, std::uint32_t maximum,
                             const std::vector<std::uint32_t> &allowed, std::vector<std::uint32_t> &out);

// The most candidates one call makes.
constexpr std::size_t MAX_EXPOSURE_CANDIDATES = 17;

} // namespace api

#endif
