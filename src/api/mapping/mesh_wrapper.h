#ifndef ORVANTA_API_MAPPING_MESH_WRAPPER_H
#define ORVANTA_API_MAPPING_MESH_WRAPPER_H

// The public, read-only view of a mesh from dense reconstruction.

#include "orvanta/mapping.h"
#include "reconstruction/mesh/mesh.h"

#include <memory>

namespace slam {

class MeshWrapper : public orvanta::mapping::Mesh {
public:
    explicit MeshWrapper(std::shared_ptr<const reconstruction::Mesh> mesh);

    bool empty() const override;
    bool hasNormals() const override;
    std::size_t vertexCount() const override;
    std::size_t normalCount() const override;
    std::size_t faceCount() const override;
    Triangle getTriangle(std::size_t faceIndex) const override;
    const float *getPositionData() const override;
    const float *getNormalData() const override;
    const std::uint32_t *getFaceVertices() const override;
    const std::uint32_t *getFaceNormals() const override;
    void exportObj(const std::string &path) const override;

    // The wrapped mesh, so that the mapper can tell whether it is new.
    const std::shared_ptr<const reconstruction::Mesh> &mesh() const { return wrapped; }

private:
    std::shared_ptr<const reconstruction::Mesh> wrapped;
};

} // namespace slam

#endif
