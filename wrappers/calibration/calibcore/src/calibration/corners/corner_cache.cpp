/*
 * Stores the accepted and rejected corner maps in a binary file and reads them back under checks.
 * Writer and reader walk the same sequence, an entry count and then for each image its key and
 * three counted lists, so a change to one needs the same change in the other. Reading checks
 * counts against the bytes left, keys against the dataset and records against the target; a
 * failure throws, and readCornerCache turns it into Rejected.
 */
#include "calibration/corners/corner_cache.h"

#include "calibration/corners/binary_cache_reader.h"
#include "calibration/corners/corner_detection.h"
#include "util/base/error.h"

#include <cereal/archives/binary.hpp>

#include <fstream>

namespace calibcore {

namespace {

void writeCornerMap(cereal::BinaryOutputArchive &archive, const CornerMap &map) {
    // Counts are written as 64-bit values, so the layout does not depend on the width of size_t.
    archive(static_cast<std::uint64_t>(map.size()));
    for (const auto &[key, record] : map) {
        archive(key.timestamp_ns, key.cam_id);
        archive(static_cast<std::uint64_t>(record.corners.size()));
        for (const Eigen::Vector2d &corner : record.corners) archive(corner.x(), corner.y());
        archive(static_cast<std::uint64_t>(record.corner_ids.size()));
        for (std::int32_t id : record.corner_ids) archive(id);
        archive(static_cast<std::uint64_t>(record.radii.size()));
        for (double radius : record.radii) archive(radius);
    }
}

// Smallest size of one entry: the key and three empty counts.
constexpr std::size_t MIN_CORNER_ENTRY_BYTES = 8 + 8 + 3 * 8;

void readCornerMap(BinaryCacheReader &reader, const CornerCacheScope &scope, CornerMap &map) {
    // The minimum is 8 + 8 + 24 = 40 bytes, so with 400 bytes left a count above 10 is refused.
    const std::uint64_t entries = reader.readCount(MIN_CORNER_ENTRY_BYTES);
    for (std::uint64_t e = 0; e < entries; ++e) {
        FrameCameraKey key;
        key.timestamp_ns = reader.read<std::int64_t>();
        key.cam_id = reader.read<std::uint64_t>();
        if (!scope.images.count(key)) throw BadCacheFile("it holds an image the dataset does not have");
        ImageCorners record;
        const std::uint64_t n = reader.readCount(2 * sizeof(double));
        record.corners.resize(n);
        for (Eigen::Vector2d &corner : record.corners) {
            corner.x() = reader.read<double>();
            corner.y() = reader.read<double>();
        }
        const std::uint64_t m = reader.readCount(sizeof(std::int32_t));
        record.corner_ids.resize(m);
        for (std::int32_t &id : record.corner_ids) id = reader.read<std::int32_t>();
        const std::uint64_t k = reader.readCount(sizeof(double));
        record.radii.resize(k);
        for (double &radius : record.radii) radius = reader.read<double>();
        // Ids serve as indices into the target's corners, so a record is checked before it enters
        // the map.
        if (!cornerRecordIsConsistent(record, scope.num_target_corners)) {
            throw BadCacheFile("a record does not fit the calibration target");
        }
        map.emplace(key, std::move(record));
    }
}

} // namespace

void writeCornerCache(const std::string &path, const CornerMap &corners, const CornerMap &rejected_corners) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    if (!stream) util::throwReportedError("Cannot write the corner cache %s.", path.c_str());
    {
        cereal::BinaryOutputArchive archive(stream);
        writeCornerMap(archive, corners);
        writeCornerMap(archive, rejected_corners);
    }
    // Buffered bytes may fail to be written only at the flush, for instance on a full disk, so the
    // stream is tested again after it.
    stream.flush();
    if (!stream) util::throwReportedError("Cannot write the corner cache %s.", path.c_str());
}

CacheReadResult readCornerCache(const std::string &path, const CornerCacheScope &scope, CornerMap &corners,
                                CornerMap &rejected_corners) {
    std::ifstream stream(path, std::ios::binary);
    // Returns before the maps are touched, unlike a rejected file, which empties them.
    if (!stream) return CacheReadResult::Missing;
    corners.clear();
    rejected_corners.clear();
    try {
        BinaryCacheReader reader(stream);
        readCornerMap(reader, scope, corners);
        readCornerMap(reader, scope, rejected_corners);
    } catch (const std::exception &error) {
        // The first map may be complete and the second only partly read, so both are dropped.
        corners.clear();
        rejected_corners.clear();
        util::warn("Ignoring the corner cache %s: %s.", path.c_str(), error.what());
        return CacheReadResult::Rejected;
    }
    return CacheReadResult::Loaded;
}

} // namespace calibcore
