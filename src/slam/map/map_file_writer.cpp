/*
 * Writes a whole map to a binary stream in a fixed order of sections: version text, descriptors,
 * map points, cameras and key frames, the last with their links, observations, loop closures,
 * point clouds and priors. A first pass over the map points numbers the descriptors and gathers
 * the point ids, because later sections refer to both. Lists of varying length go out after their
 * count, and optional parts after a flag or as zero counts, so the order of the calls here is the
 * format itself. The map is read but not changed, and it must stay the same from the first pass to
 * the end.
 */
#include "slam/map/little_endian_stream.h"
#include "slam/map/map.h"
#include "slam/map/map_file.h"
#include "util/base/error.h"
#include "util/sensors/point_cloud.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <array>
#include <cstring>
#include <vector>

namespace slam {

const char *const MAP_FILE_VERSION = "1.53.1";

namespace {

// Camera ids from here up to the reader's shift are likely to meet a
// shifted id on reading.
constexpr int LARGE_CAMERA_ID = 500000;

// Made for one write() per object: the tables filled by numberDescriptors are not cleared
// afterwards.
class MapFileWriter {
public:
    MapFileWriter(const Map &map, std::ostream &stream, bool withPointClouds)
        : map(map), out(stream), withPointClouds(withPointClouds) {}

    // Numbering has to come before the point and key-frame sections, which look up descriptors and
    // point ids in its tables. writeCameras has no check of its own; the next test of out.good()
    // follows the first key frame. A false result can leave a partly written stream behind.
    bool write() {
        writeVersion();
        numberDescriptors();
        if (!writeDescriptors()) return false;
        if (!writeMapPoints()) return false;
        writeCameras();
        if (!writeKeyFrames()) return false;
        return out.finish();
    }

private:
    // The text has no terminating zero, so the length in front tells where it ends. "1.53.1"
    // becomes 6, then 49, 46, 53, 51, 46, 49.
    void writeVersion() {
        const std::size_t length = std::strlen(MAP_FILE_VERSION);
        out.int32(static_cast<std::int32_t>(length));
        // Each character sign-extended, as the format has always stored it.
        for (std::size_t i = 0; i < length; ++i) out.int32(static_cast<signed char>(MAP_FILE_VERSION[i]));
    }

    // Each stored descriptor once, numbered from 1 in the order first met;
    // identity is the storage, not the content.
    void numberDescriptors() {
        mapPointIds.reserve(map.mapPointCount());
        for (const MapPoint &point : map.mapPoints()) {
            mapPointIds.insert(point.id);
            for (const DescriptorObservationView &view : map.descriptorObservations(point.id)) {
                const std::uint8_t *bytes = view.descriptor();
                // The number is taken from the size before the push, and an address met again
                // changes neither table. Addresses A, B, A give A the number 1 and B the number 2,
                // with two entries in descriptors.
                if (descriptorIndex.try_emplace(bytes, static_cast<std::int32_t>(descriptors.size() + 1)).second)
                    descriptors.push_back(bytes);
            }
        }
    }

    bool writeDescriptors() {
        // One size holds for the whole map, so it is written once, ahead of the records.
        const std::uint64_t size = map.descriptorSize();
        out.int32(static_cast<std::int32_t>(size));
        out.int32(static_cast<std::int32_t>(descriptors.size()));
        for (std::size_t i = 0; i < descriptors.size(); ++i) {
            // Slot i carries the number i + 1, the same one that descriptorIndex holds for this
            // address.
            out.int32(static_cast<std::int32_t>(i + 1));
            out.bytes(descriptors[i], size);
            // Tested per record, so that a failed stream ends the loop early instead of running
            // through the rest of a large map.
            if (!out.good()) return false;
        }
        return true;
    }

    bool writeMapPoints() {
        out.int32(static_cast<std::int32_t>(map.mapPointCount()));
        for (const MapPoint &point : map.mapPoints()) {
            out.int32(point.id);
            for (int i = 0; i < 3; ++i) out.float64(point.position[i]);
            const DescriptorObservationRange observations = map.descriptorObservations(point.id);
            out.int32(static_cast<std::int32_t>(observations.size()));
            for (const DescriptorObservationView &view : observations) {
                // The address is in the index because numberDescriptors walked the same points and
                // observations. A point refers to its descriptor by this number, so the bytes are
                // not repeated here.
                out.int32(descriptorIndex.at(view.descriptor()));
                // The fourth field is not part of the format.
                out.float32(view.values[0]);
                out.float32(view.values[1]);
                out.float32(view.values[2]);
                out.float32(view.values[4]);
            }
            if (!out.good()) return false;
        }
        return true;
    }

    void writeCameras() {
        out.int32(static_cast<std::int32_t>(map.cameraCount()));
        for (const Camera &camera : map.cameras()) {
            // This only warns; the camera is still written. Id 499999 passes quietly, and so do
            // ids from the shift upwards.
            if (camera.id >= LARGE_CAMERA_ID && camera.id < MAP_FILE_CAMERA_ID_SHIFT)
                util::warn("Large camera ID detected. This is likely break in map load");
            out.int32(camera.id);
            out.pose(camera.pose);
            // The model is dereferenced from here on, so a camera without one cannot be written.
            ORVANTA_ASSERT(camera.model, 265);
            const int count = camera.model->parameterCount();
            out.int32(camera.model->modelType());
            // The number of parameters depends on the model, so it has to precede them.
            out.int32(count);
            const double *parameters = camera.model->parameters();
            for (int i = 0; i < count; ++i) out.float64(parameters[i]);
        }
    }

    bool writeKeyFrames() {
        out.int32(static_cast<std::int32_t>(map.keyFrameCount()));
        for (const KeyFrame &keyFrame : map.keyFrames()) {
            writeKeyFrame(keyFrame);
            if (!out.good()) return false;
        }
        return true;
    }

    void writeKeyFrame(const KeyFrame &keyFrame) {
        out.int32(keyFrame.id);
        out.float64(keyFrame.time);
        out.pose(keyFrame.pose);
        out.pose(keyFrame.odometryPose);
        // 0 is written when there is no previous key frame.
        const int previous = keyFrame.previous ? keyFrame.previous->id : 0;
        out.int32(previous);
        // The link is stored under (previous, this key frame) in that direction. It is tested
        // first because odometryLink throws on a missing key. Pose and weights follow the flag 1,
        // and nothing follows the flag 0.
        if (keyFrame.previous && map.hasOdometryLink(previous, keyFrame.id)) {
            const OdometryLink &link = map.odometryLink(previous, keyFrame.id);
            out.int32(1);
            out.pose(link.relativePose);
            writeWeights(link.weights);
        } else {
            out.int32(0);
        }
        writeObservations(keyFrame.id);
        writeLoopClosures(keyFrame.id);
        writePointCloud(keyFrame);
        writePriors(keyFrame.id);
    }

    void writeWeights(const LinkWeights &weights) {
        for (float weight : weights) out.float32(weight);
    }

    void writeObservations(int keyFrameId) {
        const std::vector<int> &observed = map.observedMapPointIds(keyFrameId);
        out.int32(static_cast<std::int32_t>(observed.size()));
        for (int mapPointId : observed) {
            // Keeps an observation from naming a point that the map-point section does not
            // contain.
            ORVANTA_ASSERT(mapPointIds.contains(mapPointId), 301);
            const Observation &observation = map.observation(keyFrameId, mapPointId);
            out.float32(observation.depth);
            out.byte(observation.useDepth ? 1 : 0);
            out.int32(mapPointId);
            out.int32(static_cast<std::int32_t>(observation.measurements.size()));
            for (const Observation::Measurement &measurement : observation.measurements) {
                out.int32(measurement.cameraId);
                out.float32(measurement.x);
                out.float32(measurement.y);
            }
        }
    }

    void writeLoopClosures(int keyFrameId) {
        const ConstRecords<LoopClosureLink> links = map.loopClosures(keyFrameId);
        out.int32(static_cast<std::int32_t>(links.size()));
        for (const LoopClosureLink &link : links) {
            out.int32(link.fromKeyFrameId);
            out.int32(link.toKeyFrameId);
            out.pose(link.relativePose);
            writeWeights(link.weights);
        }
    }

    void writePointCloud(const KeyFrame &keyFrame) {
        // Clouds switched off and a key frame without a cloud give the same output: three zero
        // counts, for positions, normals and colors.
        const util::PointCloud *cloud = withPointClouds ? keyFrame.pointCloud.get() : nullptr;
        if (!cloud) {
            for (int i = 0; i < 3; ++i) out.int32(0);
            return;
        }
        const std::size_t count = cloud->positions.size();
        // Normals and colors are each either absent or one per position. With 100 positions, 100
        // normals and no colors the counts written are 100, 100 and 0.
        ORVANTA_ASSERT(cloud->normals.empty() || cloud->normals.size() == count, 323);
        ORVANTA_ASSERT(cloud->colors.empty() || cloud->colors.size() == count, 332);
        out.int32(static_cast<std::int32_t>(count));
        for (const Eigen::Vector3f &position : cloud->positions) writeVector(position);
        out.int32(static_cast<std::int32_t>(cloud->normals.size()));
        for (const Eigen::Vector3f &normal : cloud->normals) writeVector(normal);
        out.int32(static_cast<std::int32_t>(cloud->colors.size()));
        std::array<std::uint8_t, 3> rgb{};
        for (std::size_t i = 0; i < cloud->colors.size(); ++i) {
            cloud->colors.getRgb(i, rgb);
            out.bytes(rgb.data(), rgb.size());
        }
    }

    void writeVector(const Eigen::Vector3f &v) {
        for (int i = 0; i < 3; ++i) out.float32(v[i]);
    }

    void writePriors(int keyFrameId) {
        const std::vector<KeyFramePrior> &priors = map.keyFramePriors(keyFrameId);
        // Returns the first prior of the kind in stored order, or null, so further absolute poses
        // of the same key frame are not written.
        const auto firstOfKind = [&](int kind) -> const KeyFramePrior * {
            for (const KeyFramePrior &prior : priors)
                if (prior.kind == kind) return &prior;
            return nullptr;
        };
        const KeyFramePrior *absolute = firstOfKind(KeyFramePrior::ABSOLUTE_POSE);
        out.byte(absolute ? 1 : 0);
        if (absolute) {
            out.float64(absolute->time);
            for (int i = 0; i < 3; ++i) out.float64(absolute->position[i]);
            for (int i = 0; i < 9; ++i) out.float64(absolute->positionCovariance.data()[i]);
            // The orientation and its covariance are written even when this flag is 0, which keeps
            // the size of the block the same in both cases.
            out.byte(absolute->hasOrientation ? 1 : 0);
            // Eigen keeps quaternion coefficients as x, y, z, w, so the scalar part goes last.
            for (int i = 0; i < 4; ++i) out.float64(absolute->orientation.coeffs()[i]);
            for (int i = 0; i < 9; ++i) out.float64(absolute->orientationCovariance.data()[i]);
        }
        // The three markers, in this order.
        for (int kind : {KeyFramePrior::ODOMETRY_POSE, KeyFramePrior::VELOCITY, KeyFramePrior::VELOCITY_AND_BIAS})
            out.byte(firstOfKind(kind) ? 1 : 0);
    }

    // Held by reference, and descriptors holds addresses inside the map's storage, so the map must
    // outlive the writer.
    const Map &map;
    LittleEndianWriter out;
    const bool withPointClouds;
    absl::flat_hash_map<const std::uint8_t *, std::int32_t> descriptorIndex;
    // The map's point ids, looked up once per observation (cheaper than the
    // map's ordered table).
    absl::flat_hash_set<int> mapPointIds;
    // In numbering order: the descriptor with number n sits at index n - 1.
    std::vector<const std::uint8_t *> descriptors;
};

} // namespace

bool writeMapBinary(const Map &map, std::ostream &stream, bool withPointClouds) {
    return MapFileWriter(map, stream, withPointClouds).write();
}

} // namespace slam
