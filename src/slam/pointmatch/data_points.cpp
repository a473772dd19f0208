/*
 * Keeps a cloud in two float matrices, features and descriptors, with one column per point, and
 * finds named rows by walking a label list whose order mirrors the row order. Labels and rows
 * therefore have to change together, as adding a descriptor and concatenating do. Views are blocks
 * into the matrices rather than copies, so a view taken before a resize must not be used after it.
 * Point operations move whole columns of both matrices, which keeps a point and its descriptors
 * aligned.
 */
#include "slam/pointmatch/data_points.h"

#include "util/base/error.h"

#include <utility>

namespace slam {
namespace pointmatch {
namespace {

int rowCount(const Labels &labels) {
    int rows = 0;
    for (const Label &label : labels) rows += label.rows;
    return rows;
}

// First row and row count of a label, or {-1, 0}.
std::pair<int, int> findRows(const Labels &labels, const std::string &name) {
    // The first row is the sum of the rows of the labels before it: with x, y, z and pad of one
    // row each, "pad" gives {3, 1}. Of two labels with the same name the earlier one wins.
    int row = 0;
    for (const Label &label : labels) {
        if (label.name == name) return {row, label.rows};
        row += label.rows;
    }
    return {-1, 0};
}

} // namespace

// The row counts are read before the labels are moved away, because the matrices are declared
// ahead of the label members and so are initialised first.
DataPoints::DataPoints(Labels featureLabels, Labels descriptorLabels, int pointCount)
    : features(Matrix::Zero(rowCount(featureLabels), pointCount)),
      descriptors(Matrix::Zero(rowCount(descriptorLabels), pointCount)), featureLabels_(std::move(featureLabels)),
      descriptorLabels_(std::move(descriptorLabels)) {}

DataPoints DataPoints::withNormals(int pointCount) {
    return DataPoints({{"x", 1}, {"y", 1}, {"z", 1}, {"pad", 1}}, {{"normals", 3}}, pointCount);
}

bool DataPoints::hasFeature(const std::string &name) const { return findRows(featureLabels_, name).first >= 0; }

bool DataPoints::hasDescriptor(const std::string &name) const { return findRows(descriptorLabels_, name).first >= 0; }

DataPoints::View DataPoints::featureView(const std::string &name) {
    const auto [row, rows] = findRows(featureLabels_, name);
    if (row < 0) util::throwError("data points have no feature \"%s\"", name.c_str());
    return features.block(row, 0, rows, features.cols());
}

DataPoints::ConstView DataPoints::featureView(const std::string &name) const {
    const auto [row, rows] = findRows(featureLabels_, name);
    if (row < 0) util::throwError("data points have no feature \"%s\"", name.c_str());
    return features.block(row, 0, rows, features.cols());
}

DataPoints::View DataPoints::descriptorView(const std::string &name) {
    const auto [row, rows] = findRows(descriptorLabels_, name);
    if (row < 0) util::throwError("data points have no descriptor \"%s\"", name.c_str());
    return descriptors.block(row, 0, rows, descriptors.cols());
}

DataPoints::ConstView DataPoints::descriptorView(const std::string &name) const {
    const auto [row, rows] = findRows(descriptorLabels_, name);
    if (row < 0) util::throwError("data points have no descriptor \"%s\"", name.c_str());
    return descriptors.block(row, 0, rows, descriptors.cols());
}

DataPoints::View DataPoints::addDescriptor(const std::string &name, int rows) {
    const auto [row, existingRows] = findRows(descriptorLabels_, name);
    if (row >= 0) {
        if (existingRows != rows)
            util::throwError("descriptor \"%s\" has %d rows, not %d", name.c_str(), existingRows, rows);
        return descriptors.block(row, 0, rows, descriptors.cols());
    }
    // The old row count is where the new rows begin: after a three-row "normals", a new descriptor
    // starts at row 3. Its label has to go to the end of the list to match.
    const int first = static_cast<int>(descriptors.rows());
    descriptors.conservativeResize(first + rows, features.cols());
    // conservativeResize keeps the old values but leaves the new rows uninitialised.
    descriptors.bottomRows(rows).setZero();
    descriptorLabels_.push_back({name, rows});
    return descriptors.block(first, 0, rows, descriptors.cols());
}

void DataPoints::concatenate(const DataPoints &other) {
    if (rowCount(featureLabels_) != rowCount(other.featureLabels_)) {
        util::throwError("cannot concatenate data points with different features");
    }
    // Order matters as well as names, since the feature rows are appended as they stand, without
    // being matched up by name.
    for (std::size_t i = 0; i < featureLabels_.size(); ++i) {
        if (featureLabels_[i].name != other.featureLabels_[i].name ||
            featureLabels_[i].rows != other.featureLabels_[i].rows) {
            util::throwError("cannot concatenate data points with different features");
        }
    }
    const int n = pointCount();
    const int m = other.pointCount();
    Labels keptLabels;
    // Starting with no rows but n + m columns keeps the column count right even when no descriptor
    // is shared.
    Matrix keptDescriptors(0, n + m);
    for (const Label &label : descriptorLabels_) {
        const auto [otherRow, otherRows] = findRows(other.descriptorLabels_, label.name);
        if (otherRow < 0 || otherRows != label.rows) continue;
        const int row = static_cast<int>(keptDescriptors.rows());
        keptDescriptors.conservativeResize(row + label.rows, n + m);
        // The rows are still read from the old descriptors here, so the members are replaced only
        // after the loop.
        keptDescriptors.block(row, 0, label.rows, n) = descriptorView(label.name);
        keptDescriptors.block(row, n, label.rows, m) = other.descriptors.block(otherRow, 0, label.rows, m);
        keptLabels.push_back(label);
    }
    features.conservativeResize(features.rows(), n + m);
    features.rightCols(m) = other.features;
    descriptors = std::move(keptDescriptors);
    descriptorLabels_ = std::move(keptLabels);
}

void DataPoints::copyPoint(int from, int to) {
    features.col(to) = features.col(from);
    // A cloud without descriptors may have a descriptor matrix with no columns at all, so it is
    // left alone.
    if (descriptors.rows() > 0) descriptors.col(to) = descriptors.col(from);
}

// The count should not exceed the current one, as resizing would then add uninitialised columns.
void DataPoints::shrink(int count) {
    features.conservativeResize(features.rows(), count);
    descriptors.conservativeResize(descriptors.rows(), count);
}

// A repeated index repeats its point, and an empty list gives a cloud with no points but the same
// labels.
DataPoints DataPoints::select(const std::vector<int> &indices) const {
    DataPoints result(featureLabels_, descriptorLabels_, static_cast<int>(indices.size()));
    for (std::size_t i = 0; i < indices.size(); ++i) {
        result.features.col(static_cast<Eigen::Index>(i)) = features.col(indices[i]);
        if (descriptors.rows() > 0) result.descriptors.col(static_cast<Eigen::Index>(i)) = descriptors.col(indices[i]);
    }
    return result;
}

} // namespace pointmatch
} // namespace slam
