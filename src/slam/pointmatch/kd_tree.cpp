/*
 * Builds a nanoflann index over a borrowed point matrix and answers nearest-neighbour queries from
 * it.
 */
#include "slam/pointmatch/kd_tree.h"

namespace slam {
namespace pointmatch {
namespace {

constexpr std::size_t LEAF_SIZE = 10;

} // namespace

KdTree::KdTree(const Points &points)
    : points_(points), index_(std::make_unique<Index>(3, *this, nanoflann::KDTreeSingleIndexAdaptorParams(LEAF_SIZE))) {
    index_->buildIndex();
}

std::size_t KdTree::nearest(const float *query, std::size_t k, unsigned *indices, float *squaredDistances) const {
    // An empty cloud or a k of zero ends here, since a result set without capacity has no last
    // slot to initialise.
    if (points_.cols() == 0 || k == 0) return 0;
    nanoflann::KNNResultSet<float, unsigned> result(k);
    result.init(indices, squaredDistances);
    index_->findNeighbors(result, query, nanoflann::SearchParams());
    return result.size();
}

} // namespace pointmatch
} // namespace slam
