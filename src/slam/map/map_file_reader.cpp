#include "slam/map/little_endian_stream.h"
#include "slam/map/map.h"
#include "slam/map/map_file.h"
#include "util/base/error.h"
#include "util/sensors/point_cloud.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace slam {
namespace {

constexpr std::uint32_t MAX_CAMERA_PARAMETERS = 99;

// Fewest bytes each record can take in the file, for checking counts.
constexpr std::uint64_t POSE_BYTES = 16 * 8;
constexpr std::uint64_t WEIGHT_BYTES = 18 * 4;
constexpr std::uint64_t VERSION_CHARACTER_BYTES = 4;
constexpr std::uint64_t MAP_POINT_BYTES = 4 + 3 * 8 + 4;
constexpr std::uint64_t DESCRIPTOR_OBSERVATION_BYTES = 4 + 3 * 4 + 4;
constexpr std::uint64_t CAMERA_BYTES = 4 + POSE_BYTES + 4 + 4;
constexpr std::uint64_t KEY_FRAME_BYTES = 4 + 8 + 2 * POSE_BYTES + 4 + 4 + 4 + 4 + 3 * 4 + 1 + 3;
constexpr std::uint64_t OBSERVATION_BYTES = 4 + 1 + 4 + 4;
constexpr std::uint64_t MEASUREMENT_BYTES = 4 + 4 + 4;
constexpr std::uint64_t LOOP_CLOSURE_BYTES = 4 + 4 + POSE_BYTES + WEIGHT_BYTES;
constexpr std::uint64_t VECTOR_BYTES = 3 * 4;
constexpr std::uint64_t COLOR_BYTES = 3;

class MapFileReader {
public:
    MapFileReader(Map &map, std::istream &stream, bool skipVersionCheck)
        : map(map), in(stream), skipVersionCheck(skipVersionCheck) {}

    bool read() {
        map.clear();
        return readVersion() && readDescriptors() && readMapPoints() && readCameras() && readKeyFrames() &&
               loopClosuresJoinReadKeyFrames() && in.good();
    }

private:
    bool readCount(std::int32_t &count, std::uint64_t bytesEach) {
        return in.int32(count) && in.fits(count, bytesEach);
    }

    bool readVersion() {
        std::int32_t length = 0;
        if (!readCount(length, VERSION_CHARACTER_BYTES)) return false;
        std::string version;
        version.reserve(in.reservable(length));
        for (std::int32_t i = 0; i < length; ++i) {
            std::int32_t character = 0;
            if (!in.int32(character)) return false;
            version.push_back(static_cast<char>(character & 0xff));
        }
        if (!skipVersionCheck && version != MAP_FILE_VERSION)
            util::throwError("Binary map version (%s) must be the same as the SDK version (%s)", version.c_str(),
                             MAP_FILE_VERSION);
        return true;
    }

    bool readDescriptors() {
        std::int32_t size = 0, count = 0;
        if (!in.int32(size) || size < 0 || !in.fits(size, 1)) return false;
        descriptorSize = static_cast<std::uint64_t>(size);
        if (!readCount(count, 4 + descriptorSize)) return false;
        descriptorBytes.reserve(in.reservable(count) * descriptorSize);
        descriptorOffsets.reserve(in.reservable(count));
        for (std::int32_t i = 0; i < count; ++i) {
            std::int32_t index = 0;
            if (!in.int32(index)) return false;
            const std::size_t offset = descriptorBytes.size();
            descriptorBytes.resize(offset + descriptorSize);
            if (!in.bytes(descriptorBytes.data() + offset, descriptorSize)) return false;
            ORVANTA_ASSERT(descriptorOffsets.emplace(index, offset).second, 390);
        }
        return true;
    }

    bool readMapPoints() {
        std::int32_t count = 0;
        if (!readCount(count, MAP_POINT_BYTES)) return false;
        mapPointIds.reserve(in.reservable(count));
        for (std::int32_t i = 0; i < count; ++i) {
            std::int32_t id = 0;
            if (!in.int32(id)) return false;
            ORVANTA_ASSERT(mapPointIds.insert(id).second, 400);
            MapPoint &point = map.addMapPoint(id);
            for (int k = 0; k < 3; ++k)
                if (!in.float64(point.position[k])) return false;
            std::int32_t observations = 0;
            if (!readCount(observations, DESCRIPTOR_OBSERVATION_BYTES)) return false;
            map.clearDescriptorObservations(id);
            for (std::int32_t k = 0; k < observations; ++k) {
                std::int32_t index = 0;
                DescriptorObservationBase keyPoint;
                if (!in.int32(index)) return false;
                ORVANTA_ASSERT(index != 0, 407);
                if (!in.float32(keyPoint.values[0]) || !in.float32(keyPoint.values[1]) ||
                    !in.float32(keyPoint.values[2]) || !in.float32(keyPoint.values[4]))
                    return false;
                const auto entry = descriptorOffsets.find(index);
                // The table must hold every descriptor the points refer to.
                if (entry == descriptorOffsets.end()) return false;
                map.addDescriptorObservation(id, keyPoint, descriptorBytes.data() + entry->second, descriptorSize);
            }
            if (!in.good()) return false;
        }
        return true;
    }

    bool readCameras() {
        std::int32_t count = 0;
        if (!readCount(count, CAMERA_BYTES)) return false;
        cameraIds.reserve(in.reservable(count));
        std::vector<double> parameters;
        for (std::int32_t i = 0; i < count; ++i) {
            std::int32_t fileId = 0, kind = 0, parameterCount = 0;
            util::SE3d pose;
            if (!in.int32(fileId) || !in.pose(pose) || !in.int32(kind) || !in.int32(parameterCount)) return false;
            ORVANTA_ASSERT(static_cast<std::uint32_t>(parameterCount) <= MAX_CAMERA_PARAMETERS, 430);
            // Measurements name cameras by their file id.
            int id = 0;
            if (!mapCameraId(fileId, id) || !cameraIds.emplace(fileId, id).second) return false;
            parameters.resize(static_cast<std::size_t>(parameterCount));
            for (double &parameter : parameters)
                if (!in.float64(parameter)) return false;
            Camera &camera = map.addCamera(id);
            camera.pose = pose;
            camera.model = Camera::Model::create(kind, parameters.data(), parameterCount);
        }
        return true;
    }

    // The file id shifted above the live cameras' ids; a shifted id that
    // another camera of the file already took gets the next unused id
    // instead, so that neither camera's model is overwritten. False when no
    // id is left.
    bool mapCameraId(std::int32_t fileId, int &id) const {
        id = fileId < MAP_FILE_CAMERA_ID_SHIFT ? fileId + MAP_FILE_CAMERA_ID_SHIFT : fileId;
        if (!map.hasCamera(id)) return true;
        const int largest = (--map.cameras().end())->id;
        if (largest == std::numeric_limits<int>::max()) return false;
        id = std::max(largest, MAP_FILE_CAMERA_ID_SHIFT - 1) + 1;
        return true;
    }

    bool readKeyFrames() {
        std::int32_t count = 0;
        if (!readCount(count, KEY_FRAME_BYTES)) return false;
        for (std::int32_t i = 0; i < count; ++i)
            if (!readKeyFrame()) return false;
        return true;
    }

    bool readKeyFrame() {
        std::int32_t id = 0;
        if (!in.int32(id)) return false;
        ORVANTA_ASSERT(id != 0, 450);
        if (map.findKeyFrame(id, false)) return false;
        KeyFrame &keyFrame = map.addKeyFrame(id);
        if (!in.float64(keyFrame.time) || !in.pose(keyFrame.pose) || !in.pose(keyFrame.odometryPose)) return false;
        std::int32_t previous = 0, linkFlag = 0;
        if (!in.int32(previous)) return false;
        if (previous != 0) {
            // Only a key frame read before this one: the writer writes them
            // in ascending id, and a chain must not loop.
            if (previous == id || !map.findKeyFrame(previous, false)) return false;
            map.setPreviousKeyFrame(id, previous);
        }
        if (!in.int32(linkFlag)) return false;
        if (linkFlag == 1) {
            if (previous == 0) return false;
            util::SE3d relativePose;
            LinkWeights weights{};
            if (!in.pose(relativePose) || !readWeights(weights)) return false;
            map.addOdometryLink(previous, id) = OdometryLink::fromRelativePose(relativePose, weights.data());
        } else if (linkFlag != 0) {
            return false;
        }
        return readObservations(id) && readLoopClosures() && readPointCloud(keyFrame) && readPriors(id) && in.good();
    }

    bool readWeights(LinkWeights &weights) {
        for (float &weight : weights)
            if (!in.float32(weight)) return false;
        return true;
    }

    bool readObservations(int keyFrameId) {
        std::int32_t count = 0;
        if (!readCount(count, OBSERVATION_BYTES + MEASUREMENT_BYTES)) return false;
        for (std::int32_t i = 0; i < count; ++i) {
            float depth = -1.0f;
            std::uint8_t flag = 0;
            std::int32_t mapPointId = 0, measurementCount = 0;
            if (!in.float32(depth) || !in.byte(flag) || !in.int32(mapPointId) || !in.int32(measurementCount))
                return false;
            ORVANTA_ASSERT(measurementCount >= 1, 473);
            if (!in.fits(measurementCount, MEASUREMENT_BYTES)) return false;
            measurements.clear();
            for (std::int32_t k = 0; k < measurementCount; ++k) {
                std::int32_t fileCameraId = 0;
                Observation::Measurement measurement;
                if (!in.int32(fileCameraId) || !in.float32(measurement.x) || !in.float32(measurement.y)) return false;
                const auto camera = cameraIds.find(fileCameraId);
                if (camera == cameraIds.end()) return false;
                measurement.cameraId = camera->second;
                measurements.push_back(measurement);
            }
            // Map point 0 marks an observation to drop.
            if (mapPointId == 0) continue;
            if (!mapPointIds.contains(mapPointId)) return false;
            Observation &observation = map.addObservation(keyFrameId, mapPointId);
            observation.depth = depth;
            observation.useDepth = flag != 0;
            observation.measurements = measurements;
        }
        return in.good();
    }

    bool readLoopClosures() {
        std::int32_t count = 0;
        if (!readCount(count, LOOP_CLOSURE_BYTES)) return false;
        for (std::int32_t i = 0; i < count; ++i) {
            std::int32_t from = 0, to = 0;
            util::SE3d relativePose;
            LinkWeights weights{};
            if (!in.int32(from) || !in.int32(to) || !in.pose(relativePose) || !readWeights(weights)) return false;
            LoopClosureLink &link = map.addLoopClosure(from, to);
            link.relativePose = relativePose;
            link.weights = weights;
            link.score = 1.0;
            loopClosureEnds.emplace_back(from, to);
        }
        return true;
    }

    // Both ends of every loop closure, once all key frames are read.
    bool loopClosuresJoinReadKeyFrames() const {
        for (const auto &ends : loopClosureEnds)
            if (!map.findKeyFrame(ends.first, false) || !map.findKeyFrame(ends.second, false)) return false;
        return true;
    }

    bool readPointCloud(KeyFrame &keyFrame) {
        std::int32_t count = 0, normals = 0, colors = 0;
        if (!readCount(count, VECTOR_BYTES)) return false;
        std::shared_ptr<util::PointCloud> cloud;
        if (count >= 1) {
            cloud = std::make_shared<util::PointCloud>();
            if (!readVectors(count, cloud->positions)) return false;
            keyFrame.pointCloud = cloud;
        }
        if (!in.int32(normals) || normals < 0) return false;
        if (normals > 0) {
            ORVANTA_ASSERT(normals == count, 508);
            if (!in.fits(normals, VECTOR_BYTES)) return false;
            if (!readVectors(count, cloud->normals)) return false;
        }
        if (!in.int32(colors) || colors < 0) return false;
        if (colors > 0) {
            ORVANTA_ASSERT(colors == count, 515);
            if (!in.fits(colors, COLOR_BYTES)) return false;
            for (std::int32_t i = 0; i < colors; ++i) {
                std::uint8_t rgb[3];
                if (!in.bytes(rgb, 3)) return false;
                cloud->colors.addRgb(rgb[0], rgb[1], rgb[2]);
            }
        }
        return true;
    }

    bool readVectors(std::int32_t count, std::vector<Eigen::Vector3f> &vectors) {
        vectors.reserve(in.reservable(count));
        for (std::int32_t i = 0; i < count; ++i) {
            Eigen::Vector3f v;
            if (!in.float32(v[0]) || !in.float32(v[1]) || !in.float32(v[2])) return false;
            vectors.push_back(v);
        }
        return true;
    }

    bool readPriors(int keyFrameId) {
        std::uint8_t flag = 0;
        if (!in.byte(flag)) return false;
        if (flag != 0) {
            KeyFramePrior prior;
            prior.kind = KeyFramePrior::ABSOLUTE_POSE;
            std::uint8_t hasOrientation = 0;
            if (!in.float64(prior.time) || !readDoubles(prior.position.data(), 3) ||
                !readDoubles(prior.positionCovariance.data(), 9) || !in.byte(hasOrientation) ||
                !readDoubles(prior.orientation.coeffs().data(), 4) ||
                !readDoubles(prior.orientationCovariance.data(), 9))
                return false;
            prior.hasOrientation = hasOrientation != 0;
            map.addKeyFramePrior(keyFrameId) = prior;
        }
        for (int kind : {KeyFramePrior::ODOMETRY_POSE, KeyFramePrior::VELOCITY, KeyFramePrior::VELOCITY_AND_BIAS}) {
            if (!in.byte(flag)) return false;
            if (flag != 0) map.addKeyFramePrior(keyFrameId).kind = kind;
        }
        return true;
    }

    bool readDoubles(double *values, int count) {
        for (int i = 0; i < count; ++i)
            if (!in.float64(values[i])) return false;
        return true;
    }

    Map &map;
    LittleEndianReader in;
    const bool skipVersionCheck;
    std::uint64_t descriptorSize = 0;
    std::vector<std::uint8_t> descriptorBytes;
    absl::flat_hash_map<std::int32_t, std::size_t> descriptorOffsets;
    // The points read, looked up once per observation.
    absl::flat_hash_set<int> mapPointIds;
    // File camera id -> map camera id.
    absl::flat_hash_map<std::int32_t, int> cameraIds;
    std::vector<Observation::Measurement> measurements;
    std::vector<std::pair<int, int>> loopClosureEnds;
};

} // namespace

bool readMapBinary(Map &map, std::istream &stream, bool skipVersionCheck) {
    std::streambuf *buffer = stream.rdbuf();
    if (stream.good() && buffer && buffer->pubseekoff(0, std::ios::cur, std::ios::in) == std::streampos(-1)) {
        // A stream that cannot tell its size (a pipe) is read whole first,
        // so that every count is still checked against the bytes there are.
        std::string bytes(std::istreambuf_iterator<char>(buffer), {});
        std::istringstream whole(bytes, std::ios::binary);
        const bool complete = readMapBinary(map, whole, skipVersionCheck);
        if (!complete) stream.setstate(std::ios::failbit);
        return complete;
    }
    bool complete = false;
    try {
        complete = MapFileReader(map, stream, skipVersionCheck).read();
    } catch (...) {
        map.clear();
        throw;
    }
    if (!complete) {
        map.clear();
        stream.setstate(std::ios::failbit);
    }
    return complete;
}

} // namespace slam
