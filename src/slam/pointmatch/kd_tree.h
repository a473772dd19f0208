#ifndef ORVANTA_SLAM_POINTMATCH_KD_TREE_H
#define ORVANTA_SLAM_POINTMATCH_KD_TREE_H

// nanoflann's k-d tree over the coordinate rows of a 3 x N matrix (the
// matrix must outlive the tree and stay unchanged).

#include <Eigen/Core>
#include <nanoflann.hpp>

#include <cstddef>
#include <memory>

namespace slam {
namespace pointmatch {

class KdTree {
public:
    using Points = Eigen::Matrix<float, 3, Eigen::Dynamic>;

    explicit KdTree(const Points &points);

    // Up to `k` nearest points, nearest first: indices and squared
    // distances; returns how many were found.
    std::size_t nearest(const float *query, std::size_t k, unsigned *indices, float *squaredDistances) const;

    // Adaptor interface nanoflann reads the points through.
    std::size_t kdtree_get_point_count() const { return static_cast<std::size_t>(points_.cols()); }
    float kdtree_get_pt(std::size_t index, std::size_t dimension) const {
        return points_(static_cast<Eigen::Index>(dimension), static_cast<Eigen::Index>(index));
    }
    template <class Box>
    bool kdtree_get_bbox(Box &) const {
        return false;
    }

private:
    using Index = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, KdTree>, KdTree, 3>;

    const Points &points_;
    std::unique_ptr<Index> index_;
};

} // namespace pointmatch
} // namespace slam

#endif
