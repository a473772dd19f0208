#ifndef ORVANTA_TESTS_RECONSTRUCTION_ISO_ANALYTIC_FIELDS_H
#define ORVANTA_TESTS_RECONSTRUCTION_ISO_ANALYTIC_FIELDS_H

// Signed-distance fields with known surfaces and the refinement rules the
// tests build their trees with.

#include "reconstruction/iso/octree.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <utility>

namespace iso_test {

using Octree = isoOctree::Octree<float>;
using Vec3 = Octree::Vec3;

inline double sphereDistance(const Vec3 &p, const Vec3 &centre, double radius) {
    const double dx = double(p[0]) - centre[0], dy = double(p[1]) - centre[1], dz = double(p[2]) - centre[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz) - radius;
}

// Axis-aligned box of half-extents `half` around `centre`.
inline double boxDistance(const Vec3 &p, const Vec3 &centre, const Vec3 &half) {
    double outside = 0.0, inside = -1e30;
    for (int a = 0; a < 3; ++a) {
        const double q = std::abs(double(p[a]) - centre[a]) - half[a];
        outside += std::max(q, 0.0) * std::max(q, 0.0);
        inside = std::max(inside, q);
    }
    return std::sqrt(outside) + std::min(inside, 0.0);
}

// Which cells to split, given the cell and the field; the octree stops at the
// domain's maximum depth on its own.
using Rule = std::function<bool(const Octree::CellInfo &, double centreValue)>;

inline Rule uniformRule() {
    return [](const Octree::CellInfo &, double) { return true; };
}

// Splits cells the surface may pass through, up to `depthLimit(cell)`.
inline Rule nearSurfaceRule(std::function<int(const Octree::CellInfo &)> depthLimit) {
    return [depthLimit](const Octree::CellInfo &cell, double centreValue) {
        if (cell.depth >= depthLimit(cell)) return false;
        return std::abs(centreValue) <= double(cell.width) * 0.87 + 1e-9;
    };
}

class FieldTraverser : public Octree::Traverser {
public:
    FieldTraverser(Octree::Domain domain, std::function<double(const Vec3 &)> field, Rule rule)
        : domain(domain), field(std::move(field)), rule(std::move(rule)) {}

    const Octree::Domain &getDomain() override { return domain; }

    bool shouldSubdivide(const Octree::CellInfo &cell, const std::array<float, 8> &) override {
        ++subdivideCalls;
        const float half = cell.width * 0.5f;
        const Vec3 centre{cell.origin[0] + half, cell.origin[1] + half, cell.origin[2] + half};
        return rule(cell, field(centre));
    }

    float sampleValue(const Vec3 &position) override {
        ++sampleCalls[position];
        return float(field(position));
    }

    Octree::Domain domain;
    std::function<double(const Vec3 &)> field;
    Rule rule;
    int subdivideCalls = 0;
    std::map<Vec3, int> sampleCalls;
};

} // namespace iso_test

#endif
