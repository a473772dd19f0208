/*
 * Exposes a reconstruction mesh through the public mesh interface without copying it. Counts and
 * raw pointers come straight from the wrapped mesh, which the shared pointer keeps alive, so a
 * returned pointer must not outlive the mesh. Only getTriangle converts data, one face at a time.
 */
#include "api/mapping/mesh_wrapper.h"

#include "util/base/error.h"

namespace slam {
namespace {

orvanta::Vector3f toPublicVector(const Eigen::Vector3f &v) { return {v.x(), v.y(), v.z()}; }

} // namespace

MeshWrapper::MeshWrapper(std::shared_ptr<const reconstruction::Mesh> mesh) : wrapped(std::move(mesh)) {
    // The other methods dereference the pointer without a check and rely on this one.
    if (!wrapped) util::throwError("Cannot publish a null mesh.");
}

bool MeshWrapper::empty() const { return wrapped->vertices.empty(); }

bool MeshWrapper::hasNormals() const { return !wrapped->normals.empty(); }

std::size_t MeshWrapper::vertexCount() const { return wrapped->vertices.size(); }

std::size_t MeshWrapper::normalCount() const { return wrapped->normals.size(); }

std::size_t MeshWrapper::faceCount() const { return wrapped->faceCount(); }

orvanta::mapping::Mesh::Triangle MeshWrapper::getTriangle(std::size_t faceIndex) const {
    // The face index is passed on unchecked by this class.
    const reconstruction::Mesh::Triangle face = wrapped->getTriangle(faceIndex, false);
    Triangle triangle{};
    for (std::size_t i = 0; i < 3; ++i) {
        triangle.positions[i] = toPublicVector(face.positions[i]);
        triangle.normals[i] = toPublicVector(face.normals[i]);
    }
    return triangle;
}

// front() on an empty vector is undefined, hence the null for an empty mesh.
const float *MeshWrapper::getPositionData() const { return empty() ? nullptr : wrapped->vertices.front().data(); }

const float *MeshWrapper::getNormalData() const { return hasNormals() ? wrapped->normals.front().data() : nullptr; }

const std::uint32_t *MeshWrapper::getFaceVertices() const {
    // A mesh with vertices but no faces has no index data either.
    return empty() || wrapped->faceVertices.empty() ? nullptr : wrapped->faceVertices.front().data();
}

// Normals have their own index list, separate from the vertex indexes; the result is null when
// either the normals or that list is missing.
const std::uint32_t *MeshWrapper::getFaceNormals() const {
    return hasNormals() && !wrapped->faceNormals.empty() ? wrapped->faceNormals.front().data() : nullptr;
}

void MeshWrapper::exportObj(const std::string &path) const {
    // An empty mesh returns before the path is used, so no export is attempted and the caller is
    // not told.
    if (empty()) return;
    wrapped->exportObj(path);
}

} // namespace slam
