/*
 * Decodes a stream of fixed-size binary lidar records into the points of one scan. readLidarPoints
 * gets the record length from lidarRecordSize, reads that many bytes at a time and has
 * decodeRecord pick out the fields by model. Points go through one append step that also tracks
 * the earliest and latest time, and a last pass shifts the times of two models. A model's layout
 * is spread over decodeRecord and lidarRecordSize, so the two must be changed together.
 */
#include "replay/reader/lidar_file_reader.h"

#include "util/base/error.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

namespace replay {
namespace {

using Point = odometry::InputSample::LidarPoint;

enum Model : std::int32_t {
    LIVOX_MID70 = 0,
    OUSTER_OS0_64 = 1,
    HESAI_XT32 = 2,
    ROBOSENSE_M1 = 3,
    ROBOSENSE_M1_XYZIRT = 4
};

constexpr int HESAI_RING_COUNT = 32;

// Fields are little-endian, as is every platform this builds for.
template <class T>
T field(const std::uint8_t *record, std::size_t offset) {
    T value;
    // Copied bytewise because a field may start at an odd offset, such as the double at byte 15
    // below; reading through a cast pointer would be undefined.
    std::memcpy(&value, record + offset, sizeof(T));
    return value;
}

void readXyz(const std::uint8_t *record, Point &point) {
    point.x = field<float>(record, 0);
    point.y = field<float>(record, 4);
    point.z = field<float>(record, 8);
}

// One record to a point; false when the record gives no point.
bool decodeRecord(std::int32_t model, const std::uint8_t *record, double lineTime, Point &point, int &ring) {
    point = Point();
    point.valid = true;
    readXyz(record, point);
    switch (model) {
    case LIVOX_MID70:
        // The record holds an offset from the line's time: a stored 500000000 gives lineTime +
        // 0.5.
        point.time = lineTime + field<std::uint32_t>(record, 12) / 1e9;
        point.reflectivity = record[16];
        return true;
    case OUSTER_OS0_64:
        point.intensity = field<float>(record, 16);
        point.time = lineTime + field<std::uint32_t>(record, 20) / 1e9;
        point.reflectivity = field<std::uint16_t>(record, 24);
        // A record at exactly the origin gives no point.
        return !(point.x == 0 && point.y == 0 && point.z == 0);
    case HESAI_XT32:
        point.intensity = field<float>(record, 16);
        // The record's own time is taken as it stands; lineTime is not added.
        point.time = field<double>(record, 24);
        ring = field<std::uint16_t>(record, 32);
        return true;
    case ROBOSENSE_M1:
        point.intensity = field<float>(record, 16);
        point.time = field<double>(record, 24);
        return point.intensity != 0;
    case ROBOSENSE_M1_XYZIRT:
        point.intensity = record[12];
        point.time = field<double>(record, 15);
        return point.intensity != 0;
    // readLidarPoints calls lidarRecordSize first, which already throws for an unknown model.
    default: util::throwInternalError(552);
    }
}

} // namespace

std::size_t lidarRecordSize(std::int32_t model) {
    switch (model) {
    case LIVOX_MID70: return 19;
    case OUSTER_OS0_64: return 48;
    case HESAI_XT32: return 48;
    case ROBOSENSE_M1: return 32;
    case ROBOSENSE_M1_XYZIRT: return 23;
    default: util::throwInternalError(552);
    }
}

void readLidarPoints(std::istream &file, double lidarTimeOffset, odometry::InputSample::Lidar &scan) {
    const std::size_t recordSize = lidarRecordSize(scan.model);
    // Must hold the largest size that lidarRecordSize returns, since read() writes that many bytes
    // into it.
    std::array<std::uint8_t, 48> record{};
    double endTime = 0;
    double startTime = std::numeric_limits<double>::infinity();
    int expectedRing = 0;
    // Gives a time to placeholders that come before the first real point.
    double previousTime = scan.time;
    auto append = [&](const Point &point) {
        scan.points.push_back(point);
        endTime = std::max(endTime, point.time);
        startTime = std::min(startTime, point.time);
        previousTime = point.time;
    };
    while (file.read(reinterpret_cast<char *>(record.data()), std::streamsize(recordSize))) {
        Point point;
        int ring = 0;
        if (!decodeRecord(scan.model, record.data(), scan.time, point, ring)) continue;
        if (scan.model == HESAI_XT32) {
            // Placeholders keep the list running through rings 0..31 in order;
            // a ring out of that range would never be reached.
            if (ring >= HESAI_RING_COUNT)
                util::throwError("Lidar ring %d is out of the range 0 to %d.", ring, HESAI_RING_COUNT - 1);
            // If ring 3 is expected and 5 arrives, placeholders for 3 and 4 go in first and 6 is
            // expected next. A ring that repeats fills a whole turn: 31 placeholders.
            while (expectedRing != ring) {
                Point placeholder;
                placeholder.time = previousTime;
                append(placeholder);
                expectedRing = (expectedRing + 1) % HESAI_RING_COUNT;
            }
            expectedRing = (expectedRing + 1) % HESAI_RING_COUNT;
        }
        append(point);
    }
    // Set before the shifts below, which move it along with the points. A scan without points ends
    // at 0.
    scan.endTime = endTime;
    if (scan.points.empty()) return;
    if (scan.model == ROBOSENSE_M1) {
        // Moves the scan so that its first kept point falls on the line's time: with line time 100
        // and points at 7.0 and 7.1 the shift is 93, giving 100.0 and 100.1. It is computed before
        // the loop because the loop changes the first point too.
        const double shift = scan.time - scan.points.front().time;
        for (Point &point : scan.points) point.time += shift;
        scan.endTime += shift;
    } else if (scan.model == ROBOSENSE_M1_XYZIRT) {
        // For this model the records' clock replaces the line's time. The offset is then added to
        // start, end and points alike: an earliest point at 50 and an offset of 0.2 give a scan
        // time of 50.2.
        scan.time = startTime;
        if (lidarTimeOffset != 0) {
            scan.time += lidarTimeOffset;
            scan.endTime += lidarTimeOffset;
            for (Point &point : scan.points) point.time += lidarTimeOffset;
        }
    }
}

} // namespace replay
