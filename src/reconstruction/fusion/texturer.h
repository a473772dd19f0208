#ifndef ORVANTA_RECONSTRUCTION_FUSION_TEXTURER_H
#define ORVANTA_RECONSTRUCTION_FUSION_TEXTURER_H

// What the synchronous reconstruction asks of texturing, at the points of a
// build where texturing takes part. Texturing is built by whoever fills the
// builder; without one, a reconstruction with texturing on is refused.

#include "reconstruction/fusion/fusion_settings.h"
#include "reconstruction/iso/octree.h"

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace tracker {
class Camera;
}
namespace util {
class Bitmap;
}

namespace reconstruction {

class SampleTree;
struct Mesh;
struct Sample;
struct VertexAttributes;

// What a build has made by the time its faces are assembled.
struct TexturingScene {
    SampleTree &tree;
    const std::vector<Sample> &samples;
    const isoOctree::Octree<float>::Surface &surface;
    const std::vector<VertexAttributes> &attributes;
    // Key-frame id -> the camera of its colour frame; the key frames whose
    // images the texturer holds.
    const std::map<std::int32_t, std::shared_ptr<const tracker::Camera>> &cameras;
    // Key-frame id -> world-to-camera matrix of its primary camera.
    const std::map<std::int32_t, Eigen::Matrix4f> &worldToCamera;
    std::int32_t colourWidth = 0;
    std::int32_t colourHeight = 0;
};

class Texturer {
public:
    virtual ~Texturer() = default;
    // A key frame's colour image joins the cache (once while it stays).
    virtual void addKeyFrame(std::int32_t id, const util::Bitmap &colourImage) = 0;
    virtual void removeKeyFrame(std::int32_t id) = 0;
    // Cached key frames to drop so that at most `limit` stay.
    virtual std::vector<std::int32_t> selectKeyFramesToRemove(std::size_t limit) = 0;
    // Before the faces: chooses the image sources of every surface triangle.
    virtual void prepare(const TexturingScene &scene) = 0;
    // Surface triangle `triangle` with its keep decision: appends its texture
    // coordinates to the mesh when kept and textured, and says whether it
    // stays (a triangle without source goes).
    virtual bool textureTriangle(std::size_t triangle, bool keep, Mesh &mesh) = 0;
    // After the faces: the atlas into the mesh.
    virtual void finish(Mesh &mesh) = 0;
};

using TexturerBuilder = std::function<std::unique_ptr<Texturer>(const FusionSettings &)>;

} // namespace reconstruction

#endif
