#ifndef ORVANTA_SLAM_POINTMATCH_DATA_POINTS_H
#define ORVANTA_SLAM_POINTMATCH_DATA_POINTS_H

// A point cloud as the registration layer sees it: named feature rows
// (coordinates and a homogeneous pad) and named descriptor rows (normals,
// observation directions), one column per point.

#include <Eigen/Core>

#include <string>
#include <vector>

namespace slam {
namespace pointmatch {

struct Label {
    std::string name;
    int rows = 1;
};
using Labels = std::vector<Label>;

class DataPoints {
public:
    using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;
    using View = Eigen::Block<Matrix>;
    using ConstView = Eigen::Block<const Matrix>;

    DataPoints() = default;
    // Zero-filled rows of the given labels for `pointCount` points.
    DataPoints(Labels featureLabels, Labels descriptorLabels, int pointCount);

    // "x", "y", "z" and "pad" features with a three-row "normals" descriptor,
    // the layout clouds are converted into.
    static DataPoints withNormals(int pointCount);

    int pointCount() const { return static_cast<int>(features.cols()); }
    bool hasFeature(const std::string &name) const;
    bool hasDescriptor(const std::string &name) const;
    // Throw "Orvanta error: …" when the name is missing.
    View featureView(const std::string &name);
    ConstView featureView(const std::string &name) const;
    View descriptorView(const std::string &name);
    ConstView descriptorView(const std::string &name) const;
    // Adds a descriptor, or returns the existing one of that name (which
    // must have the same row count).
    View addDescriptor(const std::string &name, int rows);

    // Appends the other cloud's points. The feature rows must agree;
    // descriptors the two clouds do not share are dropped.
    void concatenate(const DataPoints &other);
    // Copies point `from` (features and descriptors) to column `to`.
    void copyPoint(int from, int to);
    // Keeps the first `count` points.
    void shrink(int count);
    // The listed points, in list order.
    DataPoints select(const std::vector<int> &indices) const;

    const Labels &featureLabels() const { return featureLabels_; }
    const Labels &descriptorLabels() const { return descriptorLabels_; }

    Matrix features;
    Matrix descriptors;

private:
    Labels featureLabels_;
    Labels descriptorLabels_;
};

} // namespace pointmatch
} // namespace slam

#endif
