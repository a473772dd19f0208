#ifndef ORVANTA_TRACKER_FLOW_AFFINE_ANCHOR_H
#define ORVANTA_TRACKER_FLOW_AFFINE_ANCHOR_H

// Frame-to-frame flow matches each frame's window against the last one, whose
// point has itself moved a little off, and a square window's best match
// slides as the view stretches and turns the patch under it: the errors add
// up along the track. An anchor keeps the patch a track was first seen with
// and pulls the track's point back onto it with an affine fit, which follows
// the patch's changing shape, so the point's error no longer grows with age.

#include "tracker/records/feature.h"

#include <Eigen/Dense>
#include <opencv2/core.hpp>

#include <unordered_map>
#include <vector>

namespace tracker {

class AffineAnchors {
public:
    // `side`: the square window's side in pixels, odd and at least 5, or
    // "Orvanta error: ..." is thrown.
    explicit AffineAnchors(int side);

    // Forgets the anchors of every track not in `ids`.
    void keepOnly(const std::vector<int> &ids);
    // Takes the patch of 8-bit `image` around `point` as track `id`'s anchor
    // unless it has one. A patch without texture makes no anchor.
    void addIfMissing(int id, const cv::Mat &image, Feature::Point point);
    // Moves `point`, track `id`'s pixel in 8-bit `image`, to where the fit of
    // its anchor puts it. False, `point` untouched, when the track has no
    // anchor or the fit leaves the image, drifts over 4 px from `point`,
    // deforms the patch by over half its size or does not settle.
    bool refine(int id, const cv::Mat &image, Feature::Point &point);
    // One flow step of the tracks `ids` from `previous` to `current`: forgets
    // the tracks not in `ids`, anchors each new one at its `before` point and
    // refines the `now` point of each the flow kept (`status` TRACKED).
    void follow(const std::vector<int> &ids, const cv::Mat &previous, const std::vector<Feature::Point> &before,
                const std::vector<int> &status, const cv::Mat &current, std::vector<Feature::Point> &now);

    std::size_t size() const { return anchors.size(); }

private:
    struct Anchor {
        std::vector<float> values;
        // Rows: the six affine parameters' Jacobians at each window pixel.
        Eigen::Matrix<float, Eigen::Dynamic, 6> jacobian;
        Eigen::Matrix<float, 6, 6> inverseHessian;
    };
    int side;
    std::unordered_map<int, Anchor> anchors;
    std::vector<int> keep;
    Eigen::VectorXf error;
};

} // namespace tracker

#endif
