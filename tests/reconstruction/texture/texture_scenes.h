#ifndef ORVANTA_TESTS_RECONSTRUCTION_TEXTURE_TEXTURE_SCENES_H
#define ORVANTA_TESTS_RECONSTRUCTION_TEXTURE_TEXTURE_SCENES_H

// Known surfaces and cameras for the texturing tests: a triangulated grid in
// the plane z = 0 and pinhole cameras looking at it.

#include "reconstruction/texture/texture_candidate.h"
#include "reconstruction/texture/texture_sources.h"

#include <Eigen/Geometry>

#include <cstdint>
#include <vector>

namespace test {

// Vertices (x · cell, y · cell, 0) for x in 0..columns, y in 0..rows; each
// cell is split into two triangles whose normals point to +z.
struct PlaneGrid {
    int columns = 0, rows = 0;
    float cell = 1.0f;
    std::vector<Eigen::Vector3f> vertices;
    std::vector<reconstruction::SurfaceTriangle> triangles;

    PlaneGrid(int columns, int rows, float cell) : columns(columns), rows(rows), cell(cell) {
        for (int y = 0; y <= rows; ++y)
            for (int x = 0; x <= columns; ++x) vertices.emplace_back(float(x) * cell, float(y) * cell, 0.0f);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < columns; ++x) {
                triangles.push_back({index(x, y), index(x + 1, y), index(x + 1, y + 1)});
                triangles.push_back({index(x, y), index(x + 1, y + 1), index(x, y + 1)});
            }
    }

    std::int64_t index(int x, int y) const { return std::int64_t(y) * (columns + 1) + x; }
    int columnOf(std::int64_t vertex) const { return int(vertex % (columns + 1)); }
    // Triangles 2c and 2c + 1 lie in cell c, counted row by row.
    int cellColumnOf(std::size_t triangle) const { return int(triangle / 2) % columns; }

    reconstruction::TextureTriangle textureTriangle(std::size_t triangle) const {
        reconstruction::TextureTriangle t;
        for (std::size_t i = 0; i < 3; ++i) t.corners[i] = vertices[std::size_t(triangles[triangle][i])];
        t.firstNormal = Eigen::Vector3f::UnitZ();
        return t;
    }
};

// A pinhole camera at `position` looking at `target`; looking down, image x
// runs along the world's +x.
struct PinholeView {
    double focal = 100.0;
    int width = 160, height = 120;
    Eigen::Matrix4d worldToCamera = Eigen::Matrix4d::Identity();

    PinholeView(const Eigen::Vector3d &position, const Eigen::Vector3d &target, double focal = 100.0, int width = 160,
                int height = 120)
        : focal(focal), width(width), height(height) {
        const Eigen::Vector3d forward = (target - position).normalized();
        Eigen::Vector3d right = forward.cross(Eigen::Vector3d::UnitY());
        if (right.norm() < 1e-9) right = forward.cross(Eigen::Vector3d::UnitX());
        right.normalize();
        const Eigen::Vector3d down = forward.cross(right);
        Eigen::Matrix3d rotation; // rows: camera axes in world coordinates
        rotation.row(0) = right.transpose();
        rotation.row(1) = down.transpose();
        rotation.row(2) = forward.transpose();
        worldToCamera.topLeftCorner<3, 3>() = rotation;
        worldToCamera.topRightCorner<3, 1>() = -rotation * position;
    }

    bool project(const Eigen::Vector3d &point, Eigen::Vector2d &pixel) const {
        if (point.z() <= 0.0) return false;
        pixel = {focal * point.x() / point.z() + width / 2.0, focal * point.y() / point.z() + height / 2.0};
        return true;
    }

    reconstruction::TextureKeyFrame keyFrame(std::uint32_t id) const {
        reconstruction::TextureKeyFrame k;
        k.id = id;
        k.worldToCamera = worldToCamera;
        const PinholeView view = *this;
        k.project = [view](const Eigen::Vector3d &point, Eigen::Vector2d &pixel) { return view.project(point, pixel); };
        return k;
    }
};

} // namespace test

#endif
