/*
 * Matches each reading point to its nearest reference point through a k-d tree. makeMatcher checks
 * the parameters and hands the search radius to the matcher. init must run before findClosests,
 * since it copies the reference coordinates and builds the tree that the searches read.
 */
#include "slam/pointmatch/kd_tree.h"
#include "slam/pointmatch/matching.h"

#include "util/base/error.h"

#include <cmath>

namespace slam {
namespace pointmatch {
namespace {

class KdTreeMatcher : public Matcher {
public:
    // The tree reports squared distances, so the radius is squared once: a maxDist of 0.5 admits
    // squared distances up to 0.25, and infinity stays infinite.
    explicit KdTreeMatcher(float maxDist) : maxSquared_(maxDist * maxDist) {}

    void init(const DataPoints &reference) override {
        // The old tree refers to points_, so it goes before the matrix is overwritten.
        tree_.reset();
        points_ = reference.features.topRows(3);
        tree_ = std::make_unique<KdTree>(points_);
    }

    Matches findClosests(const DataPoints &reading) override {
        if (!tree_) util::throwError("KDTreeMatcher: findClosests before init");
        const int n = reading.pointCount();
        Matches matches;
        matches.squaredDistances = Eigen::VectorXf::Constant(n, INFINITY);
        matches.ids = Eigen::VectorXi::Constant(n, Matches::INVALID_ID);
        for (int i = 0; i < n; ++i) {
            const Eigen::Vector3f query = reading.features.block<3, 1>(0, i);
            // A point with a NaN or infinite coordinate keeps the invalid id and infinite distance
            // set above.
            if (!query.allFinite()) continue;
            unsigned index = 0;
            float squared = 0.0f;
            if (tree_->nearest(query.data(), 1, &index, &squared) == 1 && squared <= maxSquared_) {
                matches.ids(i) = static_cast<int>(index);
                matches.squaredDistances(i) = squared;
            }
        }
        return matches;
    }

private:
    const float maxSquared_;
    KdTree::Points points_;
    std::unique_ptr<KdTree> tree_;
};

} // namespace

std::unique_ptr<Matcher> makeMatcher(const std::string &name, const ModuleParameters &parameters) {
    if (name != "KDTreeMatcher") util::throwError("unknown matcher: %s", name.c_str());
    ParameterReader reader(name, parameters);
    const float maxDist = reader.readFloat("maxDist", INFINITY);
    // Only the nearest neighbour is matched.
    if (reader.readInt("knn", 1) != 1) util::throwError("KDTreeMatcher: only knn 1 is supported");
    reader.finish();
    if (!(maxDist > 0.0f)) util::throwError("KDTreeMatcher: maxDist must be positive");
    return std::make_unique<KdTreeMatcher>(maxDist);
}

} // namespace pointmatch
} // namespace slam
