/*
 * Builds small clouds whose points carry their input index as x, runs the filter in place, and
 * reads the surviving x values to tell which points were kept, in what order, and whether each
 * normal moved with its point. A cloud that has no normals descriptor must raise an error instead.
 */
#include "slam/registration/remove_points_without_normals.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

slam::pointmatch::DataPoints cloudWithNormals(const std::vector<Eigen::Vector3f> &normals) {
    auto cloud = slam::pointmatch::DataPoints::withNormals(static_cast<int>(normals.size()));
    for (std::size_t i = 0; i < normals.size(); ++i) {
        const auto c = static_cast<Eigen::Index>(i);
        // The index doubles as a tag that survives compaction, so a kept point can be traced back
        // to its input normal.
        cloud.features(0, c) = static_cast<float>(i);
        cloud.descriptorView("normals").col(c) = normals[i];
    }
    return cloud;
}

TEST(RemovePointsWithoutNormals, DropsAllZeroNormalsInOrder) {
    const float nan = std::nanf("");
    struct Case {
        std::vector<Eigen::Vector3f> normals;
        // The x of the kept points: their input index.
        std::vector<float> kept;
    };
    const std::vector<Case> cases = {
        {{{0, 0, 0}, {0, 0, 0}}, {}},
        {{{0, 0, 1}, {1, 0, 0}}, {0, 1}},
        {{{0, 0, 0}, {0, 1, 0}, {0, 0, 0}, {0, 0, -1}}, {1, 3}},
        // Not a number is not zero.
        {{{0, nan, 0}, {0, 0, 0}}, {0}},
        {{}, {}},
    };
    const slam::RemovePointsWithoutNormalsDataPointsFilter filter;
    for (const Case &c : cases) {
        auto cloud = cloudWithNormals(c.normals);
        filter.inPlaceFilter(cloud);
        // Stops the test on a mismatch, since the loop below would index past the end of kept if
        // too many points survived.
        ASSERT_EQ(cloud.pointCount(), static_cast<int>(c.kept.size()));
        for (int i = 0; i < cloud.pointCount(); ++i) {
            EXPECT_EQ(cloud.features(0, i), c.kept[static_cast<std::size_t>(i)]);
            const float x = c.kept[static_cast<std::size_t>(i)];
            // NaN never equals itself, so NaN components are counted separately: {0, nan, 0} gives
            // 2 equal plus 1 NaN, making 3.
            EXPECT_TRUE(
                cloud.descriptorView("normals").col(i).cwiseEqual(c.normals[static_cast<std::size_t>(x)]).count() +
                    cloud.descriptorView("normals").col(i).array().isNaN().count() ==
                3);
        }
    }
}

TEST(RemovePointsWithoutNormals, RefusesACloudWithoutNormals) {
    slam::pointmatch::DataPoints cloud({{"x", 1}, {"y", 1}, {"z", 1}, {"pad", 1}}, {}, 3);
    EXPECT_EQ(errorOf([&] { slam::RemovePointsWithoutNormalsDataPointsFilter().inPlaceFilter(cloud); }),
              "Orvanta error: RemovePointsWithoutNormalsDataPointsFilter: normals not found in descriptors.");
    // The refusal must come before any point is dropped.
    EXPECT_EQ(cloud.pointCount(), 3);
}

} // namespace
