#ifndef ORVANTA_TESTS_RECONSTRUCTION_ISO_MESH_CHECKS_H
#define ORVANTA_TESTS_RECONSTRUCTION_ISO_MESH_CHECKS_H

// Topology and volume of an extracted surface.

#include "reconstruction/iso/octree.h"

#include <map>
#include <string>
#include <utility>

namespace iso_test {

// "" when every directed triangle edge occurs exactly once and its reverse
// exactly once (a closed, consistently oriented mesh); else the first fault.
inline std::string closednessFault(const isoOctree::Octree<float>::Surface &surface) {
    std::map<std::pair<std::int64_t, std::int64_t>, int> directed;
    for (const auto &t : surface.triangles) {
        for (int k = 0; k < 3; ++k) {
            if (t[k] < 0 || t[k] >= std::int64_t(surface.vertices.size())) return "index out of range";
            ++directed[{t[k], t[(k + 1) % 3]}];
        }
    }
    for (const auto &[edge, count] : directed) {
        if (count != 1)
            return "edge " + std::to_string(edge.first) + "-" + std::to_string(edge.second) + " used " +
                   std::to_string(count) + " times";
        const auto reverse = directed.find({edge.second, edge.first});
        if (reverse == directed.end()) {
            return "edge " + std::to_string(edge.first) + "-" + std::to_string(edge.second) + " has no twin";
        }
    }
    return "";
}

// Volume enclosed by the oriented triangles (positive when they face out).
inline double enclosedVolume(const isoOctree::Octree<float>::Surface &surface) {
    double volume = 0.0;
    for (const auto &t : surface.triangles) {
        const auto &a = surface.vertices[std::size_t(t[0])];
        const auto &b = surface.vertices[std::size_t(t[1])];
        const auto &c = surface.vertices[std::size_t(t[2])];
        volume += (double(a[0]) * (double(b[1]) * c[2] - double(b[2]) * c[1]) -
                   double(a[1]) * (double(b[0]) * c[2] - double(b[2]) * c[0]) +
                   double(a[2]) * (double(b[0]) * c[1] - double(b[1]) * c[0])) /
                  6.0;
    }
    return volume;
}

} // namespace iso_test

#endif
