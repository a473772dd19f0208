// Octree down-sampling: the cloud's bounding cube is split into eight
// until a node holds at most one point or is no wider than maxSizeByNode;
// each leaf keeps its first point (lowest index), so the result does not
// depend on thread timing or point order beyond that.

#include "slam/pointmatch/data_points_filter.h"

#include "util/base/error.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace slam {
namespace pointmatch {
namespace {

class OctreeGridFilter : public DataPointsFilter {
public:
    explicit OctreeGridFilter(float maxSizeByNode) : maxSizeByNode_(maxSizeByNode) {}

    DataPoints filter(const DataPoints &input) override {
        const auto x = input.featureView("x");
        const auto y = input.featureView("y");
        const auto z = input.featureView("z");
        std::vector<int> indices;
        indices.reserve(static_cast<std::size_t>(input.pointCount()));
        Eigen::Vector3f low = Eigen::Vector3f::Constant(INFINITY);
        Eigen::Vector3f high = Eigen::Vector3f::Constant(-INFINITY);
        for (int i = 0; i < input.pointCount(); ++i) {
            const Eigen::Vector3f p(x(0, i), y(0, i), z(0, i));
            // A point without finite coordinates has no leaf.
            if (!p.allFinite()) continue;
            indices.push_back(i);
            low = low.cwiseMin(p);
            high = high.cwiseMax(p);
        }
        kept_.clear();
        if (!indices.empty()) {
            const float half = 0.5f * (high - low).maxCoeff();
            split(input, indices, 0.5f * (low + high), half);
        }
        std::sort(kept_.begin(), kept_.end());
        return input.select(kept_);
    }

private:
    void split(const DataPoints &input, const std::vector<int> &indices, const Eigen::Vector3f &centre, float half) {
        if (indices.size() <= 1 || 2.0f * half <= maxSizeByNode_) {
            kept_.push_back(*std::min_element(indices.begin(), indices.end()));
            return;
        }
        std::array<std::vector<int>, 8> children;
        for (int i : indices) {
            const int child = (input.features(0, i) >= centre.x() ? 1 : 0) |
                              (input.features(1, i) >= centre.y() ? 2 : 0) |
                              (input.features(2, i) >= centre.z() ? 4 : 0);
            children[static_cast<std::size_t>(child)].push_back(i);
        }
        const float quarter = 0.5f * half;
        for (int child = 0; child < 8; ++child) {
            const auto &members = children[static_cast<std::size_t>(child)];
            if (members.empty()) continue;
            const Eigen::Vector3f offset((child & 1) ? quarter : -quarter, (child & 2) ? quarter : -quarter,
                                         (child & 4) ? quarter : -quarter);
            split(input, members, centre + offset, quarter);
        }
    }

    const float maxSizeByNode_;
    std::vector<int> kept_;
};

} // namespace

std::unique_ptr<DataPointsFilter> makeOctreeGridFilter(const ModuleParameters &parameters) {
    ParameterReader reader("OctreeGridDataPointsFilter", parameters);
    const float maxSizeByNode = reader.readFloat("maxSizeByNode", 0.0f);
    // One thread either way: the result must not depend on it.
    reader.readBool("buildParallel", false);
    reader.finish();
    if (!(maxSizeByNode > 0.0f)) {
        util::throwError("OctreeGridDataPointsFilter: maxSizeByNode must be positive, got %g",
                         static_cast<double>(maxSizeByNode));
    }
    return std::make_unique<OctreeGridFilter>(maxSizeByNode);
}

} // namespace pointmatch
} // namespace slam
