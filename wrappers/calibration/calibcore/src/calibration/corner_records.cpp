/*
 * Hashes a frame and camera key by running FNV-1a over the eight bytes of each field and mixing
 * the second hash into the first.
 */
#include "calibcore/calibration/corner_records.h"

namespace calibcore {

namespace {

std::uint64_t fnv1a(std::uint64_t value) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (int byte = 0; byte < 8; ++byte) {
        // Shifting takes the lowest byte first on any machine, whatever its byte order.
        hash ^= (value >> (8 * byte)) & 0xffU;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

} // namespace

std::size_t hashFrameCameraKey(const FrameCameraKey &key) {
    constexpr std::uint64_t K = 0x9e3779b97f4a7c15ULL;
    const std::uint64_t seed = fnv1a(static_cast<std::uint64_t>(key.timestamp_ns)) + K;
    return static_cast<std::size_t>(seed ^ (fnv1a(key.cam_id) + K + (seed << 12) + (seed >> 4)));
}

} // namespace calibcore
