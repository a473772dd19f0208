// Surface normals from the nearest neighbours of each point, the direction
// from each point towards the observer, and normals turned to face it.

#include "slam/pointmatch/data_points_filter.h"
#include "slam/pointmatch/kd_tree.h"

#include "util/base/error.h"

#include <Eigen/Eigenvalues>

#include <vector>

namespace slam {
namespace pointmatch {
namespace {

// A plane needs three points.
constexpr std::size_t MIN_NORMAL_NEIGHBOURS = 3;

// Fits a plane to the neighbours of each point: the normal is the direction in which they spread
// least. Its sign is arbitrary until OrientNormalsFilter settles it.
class SurfaceNormalFilter : public DataPointsFilter {
public:
    SurfaceNormalFilter(int knn, float maxDist) : knn_(static_cast<std::size_t>(knn)), maxDist_(maxDist) {}

    DataPoints filter(const DataPoints &input) override {
        DataPoints output = input;
        // Added before the return for an empty cloud, so the output has the descriptor even
        // without points.
        auto normals = output.addDescriptor("normals", 3);
        const int n = input.pointCount();
        if (n == 0) return output;
        // The tree refers to this copy; declared first, it is destroyed after the tree.
        const KdTree::Points points = input.features.topRows(3);
        const KdTree tree(points);
        std::vector<unsigned> indices(knn_);
        std::vector<float> squared(knn_);
        const float maxSquared = maxDist_ * maxDist_;
        for (int i = 0; i < n; ++i) {
            // Every point skipped below ends with a zero normal.
            normals.col(i).setZero();
            const Eigen::Vector3f query = points.col(i);
            if (!query.allFinite()) continue;
            const std::size_t found = tree.nearest(query.data(), knn_, indices.data(), squared.data());
            Eigen::Vector3f mean = Eigen::Vector3f::Zero();
            std::size_t used = 0;
            // Distances ascend, so the first one beyond maxDist ends the loop and `used` counts a
            // prefix of indices. With a maxDist of 0.5 and neighbours at 0, 0.1, 0.2, 0.6 and 0.9,
            // three are used. The query point is itself in the tree and so normally counts as its
            // own neighbour at distance 0.
            for (std::size_t j = 0; j < found && squared[j] <= maxSquared; ++j, ++used) mean += points.col(indices[j]);
            // Too few neighbours: no normal (all zero), which later filters drop.
            if (used < MIN_NORMAL_NEIGHBOURS) continue;
            mean /= static_cast<float>(used);
            // The sum is not divided by the number of points, since scaling the matrix leaves its
            // eigenvectors as they are.
            Eigen::Matrix3f covariance = Eigen::Matrix3f::Zero();
            for (std::size_t j = 0; j < used; ++j) {
                const Eigen::Vector3f d = points.col(indices[j]) - mean;
                covariance += d * d.transpose();
            }
            Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
            solver.computeDirect(covariance);
            // Eigenvalues ascend: the first vector is across the surface.
            normals.col(i) = solver.eigenvectors().col(0).normalized();
        }
        return output;
    }

private:
    const std::size_t knn_;
    const float maxDist_;
};

// Stores the vector from each point to the observer without normalising it, so its length is the
// distance between them. The observer is given in the same frame as the cloud.
class ObservationDirectionFilter : public DataPointsFilter {
public:
    explicit ObservationDirectionFilter(const Eigen::Vector3f &observer) : observer_(observer) {}

    DataPoints filter(const DataPoints &input) override {
        DataPoints output = input;
        auto directions = output.addDescriptor("observationDirections", 3);
        // With the observer at (0, 0, 1), a point at (2, 0, 0) gets (-2, 0, 1).
        directions = (-output.features.topRows(3)).colwise() + observer_;
        return output;
    }

private:
    const Eigen::Vector3f observer_;
};

// Needs the descriptors of the two filters above, so it has to run after both.
class OrientNormalsFilter : public DataPointsFilter {
public:
    explicit OrientNormalsFilter(bool towardCenter) : towardCenter_(towardCenter) {}

    DataPoints filter(const DataPoints &input) override {
        if (!input.hasDescriptor("normals") || !input.hasDescriptor("observationDirections")) {
            util::throwError("OrientNormalsDataPointsFilter: normals and observation directions are needed");
        }
        DataPoints output = input;
        auto normals = output.descriptorView("normals");
        const auto directions = output.descriptorView("observationDirections");
        for (Eigen::Index i = 0; i < normals.cols(); ++i) {
            const float facing = normals.col(i).dot(directions.col(i));
            // Only the sign of the product matters, so the directions need no unit length. A
            // normal (1, 0, 0) with direction (-2, 0, 1) gives -2: towardCenter turns it to (-1,
            // 0, 0), the opposite setting leaves it. A product of zero, as from a zero normal,
            // changes nothing.
            if (towardCenter_ ? facing < 0.0f : facing > 0.0f) normals.col(i) = -normals.col(i);
        }
        return output;
    }

private:
    const bool towardCenter_;
};

} // namespace

std::unique_ptr<DataPointsFilter> makeSurfaceNormalFilter(const ModuleParameters &parameters) {
    ParameterReader reader("SurfaceNormalDataPointsFilter", parameters);
    const int knn = reader.readInt("knn", 5);
    const float maxDist = reader.readFloat("maxDist", INFINITY);
    reader.finish();
    // Refused before construction, where a negative value would become a huge std::size_t and size
    // the search buffers.
    if (knn < 1) util::throwError("SurfaceNormalDataPointsFilter: knn must be at least 1, got %d", knn);
    if (!(maxDist > 0.0f)) util::throwError("SurfaceNormalDataPointsFilter: maxDist must be positive");
    return std::make_unique<SurfaceNormalFilter>(knn, maxDist);
}

std::unique_ptr<DataPointsFilter> makeObservationDirectionFilter(const ModuleParameters &parameters) {
    ParameterReader reader("ObservationDirectionDataPointsFilter", parameters);
    const Eigen::Vector3f observer(reader.readFloat("x", 0.0f), reader.readFloat("y", 0.0f),
                                   reader.readFloat("z", 0.0f));
    reader.finish();
    return std::make_unique<ObservationDirectionFilter>(observer);
}

std::unique_ptr<DataPointsFilter> makeOrientNormalsFilter(const ModuleParameters &parameters) {
    ParameterReader reader("OrientNormalsDataPointsFilter", parameters);
    const bool towardCenter = reader.readBool("towardCenter", true);
    reader.finish();
    return std::make_unique<OrientNormalsFilter>(towardCenter);
}

} // namespace pointmatch
} // namespace slam
