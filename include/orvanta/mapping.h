#ifndef ORVANTA_MAPPING_H
#define ORVANTA_MAPPING_H

// Mapping outputs of a session with SLAM: the published map (key frames with
// their camera frames and point clouds, map-point positions) and the latest
// mesh, handed to the mapper callback. Outputs are never changed once
// delivered and may be kept and read on any thread.

#include "orvanta/bitmap.h"
#include "orvanta/camera.h"
#include "orvanta/export.h"
#include "orvanta/types.h"
#include "orvanta/vio_output.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvanta {
namespace mapping {

// A fiducial marker seen in a frame.
struct VisualMarker {
    int id = 0;
    // Metres; 0 when not known.
    float size = 0.0f;
    PixelCoordinates center{};
    // In the marker's frame: bottom-left, bottom-right, top-right, top-left.
    std::array<PixelCoordinates, 4> corners{};
    bool hasPose = false;
    Pose pose{}; // camera to marker
};

// One camera image of a key frame with the pose it was taken from.
struct Frame {
    CameraPose cameraPose{};
    // Null when the frame has no image or its image was released after the
    // output that first carried it.
    std::shared_ptr<const Bitmap> image;
    // Metres per depth unit; -1 for frames that are not depth frames.
    double depthScale = 0.0;
    // id: map-point id; position: the map point in world coordinates.
    std::vector<FeaturePoint> sparseFeatures;
    std::vector<VisualMarker> visualMarkers;
};

// The camera frames of one key frame; each is null when absent.
class ORVANTA_EXPORT FrameSet {
public:
    std::shared_ptr<Frame> primaryFrame;
    std::shared_ptr<Frame> secondaryFrame;
    std::shared_ptr<Frame> rgbFrame;
    std::shared_ptr<Frame> depthFrame;

    // The depth map as seen from the target frame's camera (nearest surface
    // per pixel, in the depth frame's units). Throws when the target or the
    // depth frame has no image.
    virtual std::shared_ptr<Frame> getAlignedDepthFrame(const std::shared_ptr<const Frame> &target) const = 0;
    // The frame re-imaged through a distortion-free pinhole camera of the same
    // image size; the frame itself when its camera has no distortion.
    virtual std::shared_ptr<Frame> getUndistortedFrame(const std::shared_ptr<const Frame> &distortedFrame) const = 0;
    // Inline, so that every library calling through these interfaces has
    // their type information.
    virtual ~FrameSet() = default;
};

// A read-only point cloud; positions and normals in world coordinates.
class ORVANTA_EXPORT PointCloud {
public:
    virtual std::size_t size() const = 0;
    virtual bool empty() const = 0;
    virtual bool hasNormals() const = 0;
    virtual bool hasColors() const = 0;
    // The three getters throw std::out_of_range for an index past their list.
    virtual Vector3f getPosition(std::size_t index) const = 0;
    virtual Vector3f getNormal(std::size_t index) const = 0;
    // Without colours nothing is written into `rgb`.
    virtual void getRGB24(std::size_t index, std::array<std::uint8_t, 3> &rgb) const = 0;
    // 3 × size() floats; null when empty.
    virtual const float *getPositionData() const = 0;
    // 3 × size() floats; null without normals.
    virtual const float *getNormalData() const = 0;
    // 3 × size() bytes, r, g, b; null without colours.
    virtual const std::uint8_t *getRGB24Data() const = 0;
    virtual ~PointCloud() = default;
};

// A read-only triangle mesh in world coordinates.
class ORVANTA_EXPORT Mesh {
public:
    struct Triangle {
        std::array<Vector3f, 3> positions;
        // Zero when the mesh has no normals.
        std::array<Vector3f, 3> normals;
    };

    virtual bool empty() const = 0;
    virtual bool hasNormals() const = 0;
    virtual std::size_t vertexCount() const = 0;
    virtual std::size_t normalCount() const = 0;
    virtual std::size_t faceCount() const = 0;
    // Throws std::out_of_range for a face index past faceCount().
    virtual Triangle getTriangle(std::size_t faceIndex) const = 0;
    // 3 × vertexCount() floats; null when empty.
    virtual const float *getPositionData() const = 0;
    // 3 × normalCount() floats; null without normals.
    virtual const float *getNormalData() const = 0;
    // 3 × faceCount() vertex indices; null when empty.
    virtual const std::uint32_t *getFaceVertices() const = 0;
    // 3 × faceCount() normal indices; null without normals.
    virtual const std::uint32_t *getFaceNormals() const = 0;
    // Wavefront OBJ (with its material and texture files when textured);
    // writes nothing for an empty mesh.
    virtual void exportObj(const std::string &path) const = 0;
    virtual ~Mesh() = default;
};

struct KeyFrame {
    std::int64_t id = 0;
    std::shared_ptr<const FrameSet> frameSet;
    // Null when the key frame has none.
    std::shared_ptr<const PointCloud> pointCloud;
    // rad/s, world coordinates.
    Vector3d angularVelocity{};
};

struct Map {
    std::map<std::int64_t, std::shared_ptr<const KeyFrame>> keyFrames;
    // World positions.
    std::map<std::int64_t, Vector3d> mapPoints;
};

struct MapperOutput {
    std::shared_ptr<const Map> map;
    // Created, changed or removed since the previous output; descending.
    std::vector<std::int64_t> updatedKeyFrames;
    // Created, changed or removed since the previous output; ascending.
    std::vector<std::int64_t> updatedMapPoints;
    // Null when there is none.
    std::shared_ptr<const Mesh> mesh;
    // Only in the output made when the session ends.
    bool finalMap = false;
};

} // namespace mapping
} // namespace orvanta

#endif
