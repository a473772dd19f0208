/*
 * Empties a mesh and gathers one face's attributes from the separately indexed arrays into a
 * self-contained triangle. Position, normal, colour and texture coordinate each have their own
 * index triple, so corners may share a position yet differ in the rest.
 */
#include "reconstruction/mesh/mesh.h"

#include <Eigen/Geometry>

namespace reconstruction {

void Mesh::clear() {
    vertices.clear();
    normals.clear();
    texCoords.clear();
    colors.clear();
    faceVertices.clear();
    faceNormals.clear();
    faceColors.clear();
    faceTexCoords.clear();
    faceScores.clear();
    faceTextured.clear();
    // Lets go of this mesh's reference only; another cv::Mat sharing the pixels keeps them.
    texture = cv::Mat();
}

Mesh::Triangle Mesh::getTriangle(std::size_t faceIndex, bool flatNormals) const {
    Triangle triangle;
    const Face &face = faceVertices.at(faceIndex);
    for (int k = 0; k < 3; ++k) {
        triangle.positions[k] = vertices.at(face[k]);
        triangle.normals[k] = faceNormals.empty() ? Eigen::Vector3f::Zero() : normals.at(faceNormals.at(faceIndex)[k]);
        if (faceColors.empty()) {
            triangle.colors[k] = Eigen::Vector3f::Zero();
        } else {
            const std::size_t color = faceColors.at(faceIndex)[k];
            // A colour list without a kind would read zeros for any index.
            if (color >= colors.size()) throw std::out_of_range("invalid vector subscript");
            triangle.colors[k] = colors.getRgbFloat(color);
        }
        triangle.texCoords[k] = faceTexCoords.empty() ? Eigen::Vector2f::Zero()
                                                      : texCoords.at(faceTexCoords.at(faceIndex)[k]);
    }
    if (!faceNormals.empty() && flatNormals) {
        // The cross product follows the winding: corners (0,0,0), (1,0,0) and (0,1,0) give
        // (0,0,1). A zero-length result is left as it is, since it has no direction.
        Eigen::Vector3f n =
            (triangle.positions[1] - triangle.positions[0]).cross(triangle.positions[2] - triangle.positions[0]);
        if (n.squaredNorm() > 0.0f) n.normalize();
        triangle.normals = {n, n, n};
    }
    triangle.score = faceScores.empty() ? 1.0f : faceScores.at(faceIndex);
    // Keeps "not recorded" (-1) apart from "recorded as untextured" (0).
    triangle.textured = faceTextured.empty() ? -1 : (faceTextured.at(faceIndex) ? 1 : 0);
    return triangle;
}

} // namespace reconstruction
