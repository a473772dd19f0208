/*
 * Rebuilds a map from a binary stream in one forward pass and refuses content that the rest of
 * SLAM could not use. The stream entry points at the end hand the stream to a one-shot reader,
 * which takes the sections in file order. That order matters: descriptors, map points and cameras
 * leave lookup tables with which later sections resolve their references, while loop closures are
 * checked last because they may name key frames still to come. Input that runs out travels up as
 * false and refused content as an exception; the entry points empty the map in both cases.
 */
#include "slam/map/little_endian_stream.h"
#include "slam/map/map.h"
#include "slam/map/map_file.h"
#include "util/base/error.h"
#include "util/sensors/point_cloud.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace slam {
namespace {

// Ids from 1 up to one below the largest int: a session continues a loaded
// map's key-frame and map-point ids after its largest one.
constexpr std::int32_t LARGEST_ID = std::numeric_limits<std::int32_t>::max() - 1;
// Descriptors are compared in 8-byte words.
constexpr std::int32_t DESCRIPTOR_WORD_BYTES = 8;
// A rotation block written from a unit quaternion is orthonormal to
// rounding; anything further off is not a rotation.
constexpr double ROTATION_TOLERANCE = 1e-6;

// Parameter count of each plain camera model kind (0 normalised, 1 pinhole,
// 2 BAL); -1 for a kind there is no model of.
int cameraParameterCount(std::int32_t kind) {
    switch (kind) {
    case 0: return 0;
    case 1: return 4;
    case 2: return 3;
    default: return -1;
    }
}

// Fewest bytes each record can take in the file, for checking counts.
constexpr std::uint64_t POSE_BYTES = 16 * 8;
// The weights of a link are stored as 18 floats, 72 bytes. readWeights loops over whatever length
// LinkWeights has, so that length and this figure must agree.
constexpr std::uint64_t WEIGHT_BYTES = 18 * 4;
// The version text is stored with one 32-bit integer per character, so a text of 5 characters
// takes 20 bytes after its length.
constexpr std::uint64_t VERSION_CHARACTER_BYTES = 4;
// Id, three position doubles and the observation count: 32 bytes for a point without observations.
// These minimums must follow the read methods; one set too high would turn away valid files as cut
// short.
constexpr std::uint64_t MAP_POINT_BYTES = 4 + 3 * 8 + 4;
// Descriptor index and four key-point floats, 20 bytes; the descriptor itself is stored once, in
// the descriptor section.
constexpr std::uint64_t DESCRIPTOR_OBSERVATION_BYTES = 4 + 3 * 4 + 4;
// Id, pose, model kind and parameter count, 140 bytes. The parameters are left out because a
// camera of kind 0 has none.
constexpr std::uint64_t CAMERA_BYTES = 4 + POSE_BYTES + 4 + 4;
// Id, time, two poses, previous id, link flag, observation count, loop-closure count, three cloud
// counts, the absolute-prior flag and three more prior flags: 300 bytes for a key frame with every
// optional part absent.
constexpr std::uint64_t KEY_FRAME_BYTES = 4 + 8 + 2 * POSE_BYTES + 4 + 4 + 4 + 4 + 3 * 4 + 1 + 3;
// Depth, depth flag, map point id and measurement count, 13 bytes. readObservations adds one
// measurement to this, because an observation without any is refused: 25 bytes at least.
constexpr std::uint64_t OBSERVATION_BYTES = 4 + 1 + 4 + 4;
constexpr std::uint64_t MEASUREMENT_BYTES = 4 + 4 + 4;
constexpr std::uint64_t LOOP_CLOSURE_BYTES = 4 + 4 + POSE_BYTES + WEIGHT_BYTES;
constexpr std::uint64_t VECTOR_BYTES = 3 * 4;
constexpr std::uint64_t COLOR_BYTES = 3;

// Good for one read: the tables, the list of loop-closure ends and the last key-frame id are not
// reset by read(), so a second call on the same object would meet the first call's entries and
// refuse them as duplicates.
class MapFileReader {
public:
    MapFileReader(Map &map, std::istream &stream, const MapFileRequirements &requirements)
        : map(map), in(stream), requirements(requirements) {}

    // The && chain stops at the first section that runs out of input, so no section starts at a
    // wrong position in the stream. The caller clears the partly filled map.
    bool read() {
        // The map must hold only the file's records from here on: the lookups for cameras, key
        // frames and observations ask the map itself, and a leftover record would pass for one
        // that was read.
        map.clear();
        if (!(readVersion() && readDescriptors() && readMapPoints() && readCameras() && readKeyFrames() && in.good()))
            return false;
        checkLoopClosureEnds();
        checkSessionRequirements();
        return true;
    }

private:
    // The reason is passed as an argument rather than as the format, so a percent sign in it is
    // printed as it stands. Callers rely on this never returning, for example when they use a
    // table entry right after the check that it exists.
    [[noreturn]] static void refuse(const std::string &reason) { util::throwError("%s", reason.c_str()); }

    // Zero is kept out because the file uses it as a marker: previous key frame 0 means none and
    // map point 0 means an observation to drop.
    static void requireId(std::int32_t id, const char *what) {
        if (id < 1 || id > LARGEST_ID) refuse(util::formatMessage("%s id %d is outside 1 to %d", what, id, LARGEST_ID));
    }

    // A pose whose 16 values are finite, whose rotation block is a rotation
    // and whose last row is 0 0 0 1.
    bool readPose(util::SE3d &pose, const std::string &what) {
        Eigen::Matrix4d m;
        if (!in.matrix(m)) return false;
        if (!m.allFinite()) refuse(what + " holds a value that is not finite");
        const Eigen::Matrix3d r = m.block<3, 3>(0, 0);
        // Orthonormal columns alone would let a mirror through: diag(1, 1, -1) passes the first
        // test, but its determinant is -1, which is 2 away from a rotation's. Both tests are
        // needed.
        if (!(r.transpose() * r).isApprox(Eigen::Matrix3d::Identity(), ROTATION_TOLERANCE) ||
            std::abs(r.determinant() - 1.0) > ROTATION_TOLERANCE)
            refuse(what + " has a rotation that is not a rotation");
        if (!m.row(3).isApprox(Eigen::RowVector4d(0, 0, 0, 1))) refuse(what + " does not end in the row 0 0 0 1");
        // Converted only after the checks, so an invalid matrix never reaches the pose type and
        // the output stays untouched on failure.
        pose = util::SE3d::fromMatrix(m);
        return true;
    }

    // False means that the input ended and an exception that the value is NaN or infinite; callers
    // pass the false on and do not test the value again. The double version works the same way.
    bool readFiniteFloat(float &value, const std::string &what) {
        if (!in.float32(value)) return false;
        if (!std::isfinite(value)) refuse(what + " is not finite");
        return true;
    }

    bool readFiniteDouble(double &value, const std::string &what) {
        if (!in.float64(value)) return false;
        if (!std::isfinite(value)) refuse(what + " is not finite");
        return true;
    }
    // Reads a count and checks that this many records of the given minimum size can still follow,
    // before the caller reserves or loops. The minimum covers fixed parts only, so nested counts
    // need their own check when they are reached.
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
            // Only the low byte of each integer is kept: 0x00000041 becomes the character A.
            version.push_back(static_cast<char>(character & 0xff));
        }
        // The text is read in full even when the check is skipped, because the descriptor section
        // starts right after it.
        if (!requirements.skipVersionCheck && version != MAP_FILE_VERSION)
            util::throwError("Binary map version (%s) must be the same as the SDK version (%s)", version.c_str(),
                             MAP_FILE_VERSION);
        return true;
    }

    bool readDescriptors() {
        std::int32_t size = 0, count = 0;
        if (!in.int32(size)) return false;
        // The sign needs its own test, since -16 % 8 is 0 and a negative size would otherwise pass
        // and turn into a huge unsigned value.
        if (size < 0 || size % DESCRIPTOR_WORD_BYTES != 0)
            refuse(util::formatMessage("the descriptor size %d is not a whole number of %d-byte words", size,
                                       DESCRIPTOR_WORD_BYTES));
        // No room is needed for the size itself: a map whose points are all
        // gone keeps its descriptor size and is written with no descriptor.
        descriptorSize = static_cast<std::uint64_t>(size);
        // Each entry is a 4-byte index followed by the descriptor. With 32-byte descriptors, a
        // count of 1000 needs 36000 bytes left in the input.
        if (!readCount(count, 4 + descriptorSize)) return false;
        if (count > 0 && size == 0) refuse("the map has descriptors of size 0");
        // The session's size matters only when there are descriptors to compare, so a map without
        // any passes whatever size it states.
        if (count > 0 && requirements.descriptorSize != 0 && descriptorSize != requirements.descriptorSize)
            refuse(util::formatMessage("its descriptors have %d bytes, this session's have %llu", size,
                                       static_cast<unsigned long long>(requirements.descriptorSize)));
        descriptorBytes.reserve(in.reservable(count) * descriptorSize);
        descriptorOffsets.reserve(in.reservable(count));
        for (std::int32_t i = 0; i < count; ++i) {
            std::int32_t index = 0;
            if (!in.int32(index)) return false;
            // All descriptors lie end to end in one buffer, and the table keeps offsets instead of
            // pointers because the buffer may move as it grows. With 32-byte descriptors the third
            // entry starts at offset 64.
            const std::size_t offset = descriptorBytes.size();
            descriptorBytes.resize(offset + descriptorSize);
            if (!in.bytes(descriptorBytes.data() + offset, descriptorSize)) return false;
            // emplace leaves an existing entry alone and reports it, so a repeated index is
            // refused instead of silently changing which descriptor the points get.
            if (!descriptorOffsets.emplace(index, offset).second)
                refuse(util::formatMessage("descriptor %d is listed twice", index));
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
            requireId(id, "a map point");
            // The id is tested before the point is added, so a repeated id cannot reach the data
            // of the first point.
            if (!mapPointIds.insert(id).second) refuse(util::formatMessage("map point %d is listed twice", id));
            MapPoint &point = map.addMapPoint(id);
            const std::string what = util::formatMessage("the position of map point %d", id);
            for (int k = 0; k < 3; ++k)
                if (!readFiniteDouble(point.position[k], what)) return false;
            std::int32_t observations = 0;
            if (!readCount(observations, DESCRIPTOR_OBSERVATION_BYTES)) return false;
            map.clearDescriptorObservations(id);
            for (std::int32_t k = 0; k < observations; ++k) {
                std::int32_t index = 0;
                DescriptorObservationBase keyPoint;
                if (!in.int32(index)) return false;
                const std::string keyPointWhat = util::formatMessage("a key point of map point %d", id);
                // The file holds no value for field 3, so its four floats go to fields 0, 1, 2 and
                // 4. Reading five in a row would shift everything after them by 4 bytes.
                for (int field : {0, 1, 2, 4})
                    if (!readFiniteFloat(keyPoint.values[field], keyPointWhat)) return false;
                const auto entry = descriptorOffsets.find(index);
                // The table must hold every descriptor the points refer to.
                if (entry == descriptorOffsets.end())
                    refuse(util::formatMessage("map point %d names descriptor %d, which the map does not hold", id,
                                               index));
                // The pointer stays valid during the call because the descriptor buffer is not
                // resized once its section has been read. Several points may name the same
                // descriptor.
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
            if (!in.int32(fileId)) return false;
            // Negative ids would sort before the session's own cameras.
            if (fileId < 0) refuse(util::formatMessage("camera id %d is negative", fileId));
            const std::string what = util::formatMessage("camera %d", fileId);
            if (!readPose(pose, "the pose of " + what) || !in.int32(kind) || !in.int32(parameterCount)) return false;
            // Kind and count are checked before the parameter list is resized, so the count from
            // the file can ask for no more than four values.
            const int expected = cameraParameterCount(kind);
            if (expected < 0) refuse(util::formatMessage("%s has the unknown model kind %d", what.c_str(), kind));
            if (parameterCount != expected)
                refuse(util::formatMessage("%s of model kind %d has %d parameters, not %d", what.c_str(), kind,
                                           parameterCount, expected));
            // Measurements name cameras by their file id.
            int id = 0;
            if (!mapCameraId(fileId, id)) refuse("no camera id is left for " + what);
            // A repeated file id would already have been given a fresh map id by the line above,
            // so only this table can tell it from a second camera that merely collides after the
            // shift.
            if (!cameraIds.emplace(fileId, id).second) refuse(what + " is listed twice");
            // The list is reused from camera to camera; that works because the model copies its
            // parameters.
            parameters.resize(static_cast<std::size_t>(parameterCount));
            for (double &parameter : parameters)
                if (!readFiniteDouble(parameter, "a parameter of " + what)) return false;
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
        // File id 5 becomes 1000005. If the file also has a camera 1000005, that one finds its id
        // taken and gets 1000006 when 1000005 is the largest so far. The addition cannot overflow,
        // since only ids below 1000000 are shifted.
        id = fileId < MAP_FILE_CAMERA_ID_SHIFT ? fileId + MAP_FILE_CAMERA_ID_SHIFT : fileId;
        if (!map.hasCamera(id)) return true;
        // Takes the last camera as the one with the largest id, which needs cameras() to iterate
        // in ascending id. The test below keeps the + 1 from overflowing.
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
        requireId(id, "a key frame");
        // The writer writes key frames in ascending id, each after its
        // previous one: a file in another order would not survive being saved
        // again.
        if (id <= lastKeyFrameId)
            refuse(util::formatMessage("key frame %d follows key frame %d: key frames must come in ascending id", id,
                                       lastKeyFrameId));
        lastKeyFrameId = id;
        // The reference is used again for the point cloud, after observations and loop closures
        // have gone into the map, so those map calls must not move existing key frames.
        KeyFrame &keyFrame = map.addKeyFrame(id);
        const std::string what = util::formatMessage("key frame %d", id);
        if (!readFiniteDouble(keyFrame.time, "the time of " + what) ||
            !readPose(keyFrame.pose, "the pose of " + what) ||
            !readPose(keyFrame.odometryPose, "the odometry pose of " + what))
            return false;
        std::int32_t previous = 0, linkFlag = 0;
        if (!in.int32(previous)) return false;
        if (previous != 0) {
            // The key frame is already in the map here, so a lookup alone would accept one that
            // names itself as previous; the comparison rules that out. Gaps are fine: key frame 5
            // may follow key frame 2.
            if (previous >= id || !map.findKeyFrame(previous, false))
                refuse(util::formatMessage("%s follows key frame %d, which does not come before it", what.c_str(),
                                           previous));
            map.setPreviousKeyFrame(id, previous);
        }
        if (!in.int32(linkFlag)) return false;
        if (linkFlag == 1) {
            if (previous == 0) refuse(what + " has an odometry link but no previous key frame");
            util::SE3d relativePose;
            LinkWeights weights{};
            if (!readPose(relativePose, "the odometry link of " + what) ||
                !readWeights(weights, "the odometry link of " + what))
                return false;
            // The link runs from the previous key frame to this one, which is why a link without a
            // previous key frame is refused above.
            map.addOdometryLink(previous, id) = OdometryLink::fromRelativePose(relativePose, weights.data());
        } else if (linkFlag != 0) {
            refuse(util::formatMessage("%s has the link flag %d, not 0 or 1", what.c_str(), linkFlag));
        }
        // These calls follow the file's layout and each one starts where the one before stopped,
        // so they cannot be reordered.
        return readObservations(id) && readLoopClosures(id) && readPointCloud(keyFrame, what) && readPriors(id) &&
               in.good();
    }

    bool readWeights(LinkWeights &weights, const std::string &what) {
        for (float &weight : weights)
            if (!readFiniteFloat(weight, "a weight of " + what)) return false;
        return true;
    }

    bool readObservations(int keyFrameId) {
        std::int32_t count = 0;
        // This check allows for one measurement per observation; further ones are checked against
        // the remaining input once their count is known.
        if (!readCount(count, OBSERVATION_BYTES + MEASUREMENT_BYTES)) return false;
        for (std::int32_t i = 0; i < count; ++i) {
            float depth = -1.0f;
            std::uint8_t flag = 0;
            std::int32_t mapPointId = 0, measurementCount = 0;
            if (!in.float32(depth) || !in.byte(flag) || !in.int32(mapPointId) || !in.int32(measurementCount))
                return false;
            const std::string what =
                util::formatMessage("the observation of map point %d in key frame %d", mapPointId, keyFrameId);
            if (!std::isfinite(depth)) refuse("the depth of " + what + " is not finite");
            if (measurementCount < 1) refuse(what + " has no measurement");
            if (!in.fits(measurementCount, MEASUREMENT_BYTES)) return false;
            // One list serves all observations, so it must be emptied here or an observation would
            // inherit the measurements of the one before.
            measurements.clear();
            for (std::int32_t k = 0; k < measurementCount; ++k) {
                std::int32_t fileCameraId = 0;
                Observation::Measurement measurement;
                if (!in.int32(fileCameraId) || !readFiniteFloat(measurement.x, "a measurement of " + what) ||
                    !readFiniteFloat(measurement.y, "a measurement of " + what))
                    return false;
                const auto camera = cameraIds.find(fileCameraId);
                if (camera == cameraIds.end())
                    refuse(util::formatMessage("%s names camera %d, which the map does not hold", what.c_str(),
                                               fileCameraId));
                // The map may use another id than the file, so the id is translated here; storing
                // the file's id would point at no camera or at a different one.
                measurement.cameraId = camera->second;
                measurements.push_back(measurement);
            }
            // Map point 0 marks an observation to drop.
            if (mapPointId == 0) continue;
            if (!mapPointIds.contains(mapPointId)) refuse("the map does not hold the point of " + what);
            if (map.findObservation(keyFrameId, mapPointId)) refuse(what + " is listed twice");
            Observation &observation = map.addObservation(keyFrameId, mapPointId);
            observation.depth = depth;
            observation.useDepth = flag != 0;
            observation.measurements = measurements;
        }
        return in.good();
    }

    bool readLoopClosures(int keyFrameId) {
        std::int32_t count = 0;
        if (!readCount(count, LOOP_CLOSURE_BYTES)) return false;
        for (std::int32_t i = 0; i < count; ++i) {
            std::int32_t from = 0, to = 0;
            util::SE3d relativePose;
            LinkWeights weights{};
            if (!in.int32(from) || !in.int32(to)) return false;
            const std::string what =
                util::formatMessage("the loop closure from %d to %d in key frame %d", from, to, keyFrameId);
            if (from == to) refuse(what + " joins a key frame to itself");
            if (!readPose(relativePose, what) || !readWeights(weights, what)) return false;
            LoopClosureLink &link = map.addLoopClosure(from, to);
            link.relativePose = relativePose;
            link.weights = weights;
            // The file stores no score, so every loop closure read gets 1.
            link.score = 1.0;
            // Remembered instead of looked up now: a closure in key frame 3 may name key frame 8,
            // which has not been read yet.
            loopClosureEnds.emplace_back(from, to);
        }
        return true;
    }

    // Both ends of every loop closure, once all key frames are read.
    void checkLoopClosureEnds() const {
        for (const auto &ends : loopClosureEnds)
            for (int end : {ends.first, ends.second})
                if (!map.findKeyFrame(end, false))
                    refuse(util::formatMessage("a loop closure from %d to %d names key frame %d, which the map "
                                               "does not hold",
                                               ends.first, ends.second, end));
    }

    // A session relocalises against the map points its key frames observe:
    // key frames without points, or points without key frames, are no map
    // to start from.
    void checkSessionRequirements() const {
        // A map with neither key frames nor points passes, so a session may start from an empty
        // one.
        if (!requirements.forSession) return;
        const bool hasKeyFrames = map.keyFrameCount() > 0;
        const bool hasMapPoints = map.mapPointCount() > 0;
        if (hasKeyFrames && !hasMapPoints) refuse("it has key frames but no map points");
        if (hasMapPoints && !hasKeyFrames) refuse("it has map points but no key frames");
    }

    bool readPointCloud(KeyFrame &keyFrame, const std::string &what) {
        std::int32_t count = 0, normals = 0, colors = 0;
        if (!readCount(count, VECTOR_BYTES)) return false;
        // Stays null for a key frame without points. Normals and colours must be absent or match
        // the point count, so wherever they are stored below the count is at least 1 and the cloud
        // exists.
        std::shared_ptr<util::PointCloud> cloud;
        if (count >= 1) {
            cloud = std::make_shared<util::PointCloud>();
            if (!readVectors(count, cloud->positions)) return false;
            keyFrame.pointCloud = cloud;
        }
        // A negative count ends the read with false, like input that is cut short, rather than
        // with a refusal.
        if (!in.int32(normals) || normals < 0) return false;
        if (normals > 0) {
            if (normals != count)
                refuse(
                    util::formatMessage("the cloud of %s has %d points but %d normals", what.c_str(), count, normals));
            if (!in.fits(normals, VECTOR_BYTES)) return false;
            if (!readVectors(count, cloud->normals)) return false;
        }
        if (!in.int32(colors) || colors < 0) return false;
        if (colors > 0) {
            if (colors != count)
                refuse(
                    util::formatMessage("the cloud of %s has %d points but %d colours", what.c_str(), count, colors));
            if (!in.fits(colors, COLOR_BYTES)) return false;
            for (std::int32_t i = 0; i < colors; ++i) {
                std::uint8_t rgb[3];
                if (!in.bytes(rgb, 3)) return false;
                // Colours are stored as three bytes per point in the order red, green, blue, and
                // follow the order of the positions.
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

    // Reads four flags. The first is followed by a full absolute pose prior when it is set; the
    // other three stand alone and add a prior that carries nothing from the file but its kind.
    bool readPriors(int keyFrameId) {
        std::uint8_t flag = 0;
        if (!in.byte(flag)) return false;
        if (flag != 0) {
            KeyFramePrior prior;
            prior.kind = KeyFramePrior::ABSOLUTE_POSE;
            std::uint8_t hasOrientation = 0;
            // The orientation and its covariance are in the file even when the orientation flag is
            // 0, so they are read regardless. Eigen keeps quaternion coefficients as x, y, z, w,
            // and that is the order taken from the file.
            if (!in.float64(prior.time) || !readDoubles(prior.position.data(), 3) ||
                !readDoubles(prior.positionCovariance.data(), 9) || !in.byte(hasOrientation) ||
                !readDoubles(prior.orientation.coeffs().data(), 4) ||
                !readDoubles(prior.orientationCovariance.data(), 9))
                return false;
            prior.hasOrientation = hasOrientation != 0;
            const std::string what = util::formatMessage("the absolute pose prior of key frame %d", keyFrameId);
            // Applies to the orientation even when its flag is 0.
            if (!std::isfinite(prior.time) || !prior.position.allFinite() || !prior.orientation.coeffs().allFinite())
                refuse(what + " holds a value that is not finite");
            // A covariance may say "unknown" with an infinity, never with a NaN.
            if (prior.positionCovariance.hasNaN() || prior.orientationCovariance.hasNaN())
                refuse(what + " has a covariance that is not a number");
            // A quaternion of length 0 describes no rotation and cannot be normalised. Other
            // lengths are accepted, and one without the orientation flag may be 0.
            if (prior.hasOrientation && !(prior.orientation.coeffs().squaredNorm() > 0.0))
                refuse(what + " has an orientation of length 0");
            map.addKeyFramePrior(keyFrameId) = prior;
        }
        // The order of the kinds is the order of their flag bytes in the file; changing it would
        // give priors the wrong kind without any error.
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

    // A reference, so the map must outlive the reader, and whatever has been read is visible in it
    // at once, even if a later section fails.
    Map &map;
    LittleEndianReader in;
    const MapFileRequirements requirements;
    std::uint64_t descriptorSize = 0;
    // Starting at 0 lets any valid first id through, as ids begin at 1.
    std::int32_t lastKeyFrameId = 0;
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
    MapFileRequirements requirements;
    requirements.skipVersionCheck = skipVersionCheck;
    return readMapBinary(map, stream, requirements);
}

// Sets the stream's failbit as well as returning false when the input is cut short, so callers can
// test either. A refusal leaves as an exception without setting it.
bool readMapBinary(Map &map, std::istream &stream, const MapFileRequirements &requirements) {
    std::streambuf *buffer = stream.rdbuf();
    // Asking for the current position moves nothing, so a seekable stream is read from where the
    // caller left it, which need not be its start.
    if (stream.good() && buffer && buffer->pubseekoff(0, std::ios::cur, std::ios::in) == std::streampos(-1)) {
        // A stream that cannot tell its size (a pipe) is read whole first,
        // so that every count is still checked against the bytes there are.
        std::string bytes(std::istreambuf_iterator<char>(buffer), {});
        std::istringstream whole(bytes, std::ios::binary);
        // A string stream can tell its position, so this call takes the direct path and the
        // recursion goes one level deep. It also clears the map on failure, which leaves only the
        // caller's stream to mark.
        const bool complete = readMapBinary(map, whole, requirements);
        if (!complete) stream.setstate(std::ios::failbit);
        return complete;
    }
    bool complete = false;
    try {
        complete = MapFileReader(map, stream, requirements).read();
    } catch (...) {
        // Catches every exception, including a failed allocation, so that none leaves a half-read
        // map behind; the original exception then goes on to the caller.
        map.clear();
        throw;
    }
    if (!complete) {
        // Cleared before the failbit is set, because setstate itself throws when the caller has
        // enabled stream exceptions.
        map.clear();
        stream.setstate(std::ios::failbit);
    }
    return complete;
}

} // namespace slam
