#ifndef ORVANTA_RECONSTRUCTION_MESH_MESH_H
#define ORVANTA_RECONSTRUCTION_MESH_MESH_H

// The one triangle-mesh record of the system: filled by dense
// reconstruction, pooled and published by its worker, read by SLAM's mesh
// view. Every per-face array is either empty or holds one entry per face;
// with a texture, `faceTextured` holds one entry per face. Indices are
// 0-based and within the array they refer to.

#include "util/image/colors.h"

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace reconstruction {

struct Mesh {
    using Face = std::array<std::uint32_t, 3>;

    std::vector<Eigen::Vector3f> vertices;
    std::vector<Eigen::Vector3f> normals;
    // (u, v) in the texture image, origin at its lower-left corner.
    std::vector<Eigen::Vector2f> texCoords;
    util::Colors colors;
    std::vector<Face> faceVertices;
    std::vector<Face> faceNormals;
    std::vector<Face> faceColors;
    std::vector<Face> faceTexCoords;
    std::vector<float> faceScores;
    std::vector<bool> faceTextured;
    // The texture atlas; empty when the mesh is untextured.
    cv::Mat texture;

    // One face with all its attributes; missing ones read as zeros.
    struct Triangle {
        std::array<Eigen::Vector3f, 3> positions;
        std::array<Eigen::Vector3f, 3> normals;
        std::array<Eigen::Vector3f, 3> colors;
        std::array<Eigen::Vector2f, 3> texCoords;
        float score = 1.0f;
        // -1 when `faceTextured` is empty.
        std::int32_t textured = -1;
    };

    // Empties every array (keeping their storage) and drops the texture.
    void clear();
    bool empty() const { return faceVertices.empty(); }
    std::size_t faceCount() const { return faceVertices.size(); }

    // Throws std::out_of_range for a bad face index or broken indices. With
    // `flatNormals`, a mesh that has normals gets the face normal at all
    // three corners (zero for a degenerate face).
    Triangle getTriangle(std::size_t faceIndex, bool flatNormals) const;

    // Writes a Wavefront OBJ file and, with a texture, "<stem>.mtl" and
    // "<stem>.png" beside it, creating missing folders. Throws
    // std::runtime_error when a folder or a file cannot be written.
    void exportObj(const std::string &path) const;
};

// Writes 8-bit grey, 16-bit grey, BGR or BGRA images as PNG (colour
// converted to RGB / RGBA). Throws std::runtime_error for other types and
// when the file cannot be written.
void saveImage(const cv::Mat &image, const std::string &path);

} // namespace reconstruction

#endif
