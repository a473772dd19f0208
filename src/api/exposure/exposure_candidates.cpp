/*
 * Lists the exposure times worth trying, starting with the current one and stepping outwards in
 * both directions by fixed factors. Without an allowed list the steps are rounded and clamped to
 * the limits; with one they snap to its entries, and two indices remember how far each direction
 * has got. No state survives a call except the storage of the output list.
 */
#include "api/exposure/exposure_candidates.h"

#include <algorithm>

namespace api {
namespace {

// Must grow, since steps move outwards. The current value, two neighbours and two values per
// factor make 1 + 2 + 7 * 2 = 17, the header's maximum; another factor needs a larger constant.
constexpr float EXPOSURE_STEP_FACTORS[] = {1.1f, 1.5f, 2.0f, 5.0f, 10.0f, 30.0f, 60.0f};

std::uint32_t roundExposure(float value) { return static_cast<std::uint32_t>(static_cast<double>(value) + 0.5); }

} // namespace

// For {100, 200, 400}, 150 is a tie and gives index 0, while 350 gives 2. An empty list would make
// size() - 1 wrap around.
std::size_t nearestAllowedExposure(const std::vector<std::uint32_t> &allowed, float x) {
    const auto found = std::find_if(allowed.begin(), allowed.end(),
                                    [x](std::uint32_t value) { return static_cast<float>(value) >= x; });
    if (found == allowed.end()) return allowed.size() - 1;
    const auto i = static_cast<std::size_t>(found - allowed.begin());
    if (i == 0) return 0;
    const float above = static_cast<float>(allowed[i]) - x;
    const float below = x - static_cast<float>(allowed[i - 1]);
    return below <= above ? i - 1 : i;
}

void buildExposureCandidates(std::uint32_t current, std::uint32_t minimum, std::uint32_t maximum,
                             const std::vector<std::uint32_t> &allowed, std::vector<std::uint32_t> &out) {
    const std::size_t n = allowed.size();
    out.clear();
    out.push_back(current);
    std::size_t up = 0;
    std::size_t down = 0;
    if (n > 0) {
        const std::size_t i = nearestAllowedExposure(allowed, static_cast<float>(current));
        up = down = i;
        // The direct neighbours go in first, whatever the distance to them.
        if (i > 0) out.push_back(allowed[--down]);
        if (i + 1 < n) out.push_back(allowed[++up]);
    }
    std::uint32_t lastUp = current;
    std::uint32_t lastDown = current;
    for (float factor : EXPOSURE_STEP_FACTORS) {
        std::uint32_t upValue = std::min(roundExposure(static_cast<float>(current) * factor), maximum);
        std::uint32_t downValue = std::max(roundExposure(static_cast<float>(current) / factor), minimum);
        bool upGives = true;
        bool downGives = true;
        if (n > 0) {
            const std::size_t j = nearestAllowedExposure(allowed, static_cast<float>(upValue));
            // A step that snaps to an entry already passed takes the next one instead. With {100,
            // 200, 400, 800} and current 200 the neighbours are 100 and 400; factor 1.1 gives 220,
            // which snaps back to 200, so 800 is taken.
            if (j > up) {
                up = j;
                upValue = allowed[j];
            } else if (up + 1 < n) {
                upValue = allowed[++up];
            } else {
                upGives = false;
            }
            const std::size_t k = nearestAllowedExposure(allowed, static_cast<float>(downValue));
            if (k < down) {
                down = k;
                downValue = allowed[k];
            } else if (down > 0) {
                downValue = allowed[--down];
            } else {
                downGives = false;
            }
        }
        // Once clamped, larger factors repeat the limit: current 1000 and maximum 1500 give 1500
        // from factor 1.5 onwards, and it is added once.
        if (upGives && upValue >= minimum && upValue <= maximum && upValue != lastUp) {
            out.push_back(upValue);
            lastUp = upValue;
        }
        if (downGives && downValue >= minimum && downValue <= maximum && downValue != lastDown) {
            out.push_back(downValue);
            lastDown = downValue;
        }
    }
}

} // namespace api
