/*
 * Pins down when a filter for three-axis samples lets a jump through, and how an uncertainty grows
 * when queries come close together. A sample farther than the threshold from the last accepted one
 * is held until later samples show whether the jump lasts. One added sample may therefore release
 * none, one or several, so the table compares what can be popped after each add. The uncertainty
 * depends on call order too, since a query is measured against the one before it.
 */
#include "odometry/sensors/ekf_update_uncertainty.h"
#include "odometry/sensors/imu_anomaly_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using odometry::ImuAnomalyFilter;

// Feeds x-axis values one per sample (time = index) and records, after each
// add, the x values popped in order.
std::vector<std::vector<double>> run(ImuAnomalyFilter &filter, const std::vector<double> &values) {
    std::vector<std::vector<double>> releases;
    for (std::size_t k = 0; k < values.size(); ++k) {
        filter.addSample(double(k), Eigen::Vector3d(values[k], 0, 0));
        std::vector<double> popped;
        double time = 0.0;
        Eigen::Vector3d value;
        while (filter.popSample(time, value)) {
            // The sample's time is its index in values, so the popped time finds the value that
            // was put in.
            EXPECT_EQ(value.x(), values[std::size_t(time)]) << "a released sample keeps its time and value";
            popped.push_back(value.x());
        }
        // An empty list is recorded too, so a hold shows as {} and releases stays aligned with
        // values.
        releases.push_back(popped);
    }
    return releases;
}

TEST(ImuAnomalyFilter, HoldsJumpsAndReleasesOnlyPersistentOnes) {
    struct Case {
        std::string name;
        std::size_t maxHeld;
        std::vector<double> values;
        std::vector<std::vector<double>> releases;
    };
    // The threshold is 0.5. With a count of 2 and {0, 5, 5, 5}, the first two fives are held and
    // the third exceeds the count, so the three come out together; a sample near 0 before that
    // drops the held ones.
    const std::vector<Case> cases = {
        {"isolated outlier dropped", 2, {0, 0, 5, 0}, {{0}, {0}, {}, {0}}},
        {"persistent level accepted with the held samples", 2, {0, 5, 5, 5}, {{0}, {}, {}, {5, 5, 5}}},
        {"the new level is the reference afterwards", 2, {0, 5, 5, 5, 5, 0.2}, {{0}, {}, {}, {5, 5, 5}, {5}, {}}},
        {"first sample always released", 2, {100}, {{100}}},
        {"a jump equal to the threshold is normal", 2, {0, 0.5, 1.0}, {{0}, {0.5}, {1.0}}},
        {"a normal sample after an outlier", 2, {0, 5, 0.4, 0.4}, {{0}, {}, {0.4}, {0.4}}},
        {"jumps measured from the accepted sample, not a held one", 2, {0, 5, 5.2, 0}, {{0}, {}, {}, {0}}},
        {"no holding with a count of zero", 0, {0, 5, 0}, {{0}, {5}, {0}}},
        {"two outliers in a row dropped", 2, {0, 5, 5, 0.1}, {{0}, {}, {}, {0.1}}},
    };
    for (const Case &c : cases) {
        auto filter = ImuAnomalyFilter::build(0.5, c.maxHeld);
        EXPECT_EQ(run(*filter, c.values), c.releases) << c.name;
    }
}

TEST(ImuAnomalyFilter, NothingIsReleasedWhileSamplesAreHeld) {
    auto filter = ImuAnomalyFilter::build(0.5, 2);
    filter->addSample(0.0, Eigen::Vector3d::Zero());
    filter->addSample(1.0, Eigen::Vector3d::Zero());
    filter->addSample(2.0, Eigen::Vector3d(9, 0, 0)); // held, with two released samples waiting
    double time = 0.0;
    Eigen::Vector3d value;
    EXPECT_FALSE(filter->popSample(time, value));
    filter->addSample(3.0, Eigen::Vector3d::Zero()); // the outlier is dropped
    std::vector<double> times;
    while (filter->popSample(time, value)) times.push_back(time);
    // The samples at 0.0 and 1.0 were blocked by the held one, not lost, and come out in order
    // before 3.0.
    EXPECT_EQ(times, (std::vector<double>{0.0, 1.0, 3.0}));
}

TEST(ImuAnomalyFilter, JumpIsEuclideanOverAllAxes) {
    auto filter = ImuAnomalyFilter::build(0.5, 1);
    double time = 0.0;
    Eigen::Vector3d value;
    filter->addSample(0.0, Eigen::Vector3d::Zero());
    ASSERT_TRUE(filter->popSample(time, value));
    filter->addSample(1.0, Eigen::Vector3d(0.3, 0.3, 0.3)); // each axis within 0.5, |d| = 0.52: held
    EXPECT_FALSE(filter->popSample(time, value));
}

TEST(EkfUpdateUncertainty, InflatesUpdatesThatComeFasterThanTheInterval) {
    auto uncertainty = odometry::EkfUpdateUncertainty::build(1.0, 0.001);
    EXPECT_DOUBLE_EQ(uncertainty->uncertainty(10.0), 0.001);
    EXPECT_DOUBLE_EQ(uncertainty->uncertainty(10.25), 0.004);
    EXPECT_DOUBLE_EQ(uncertainty->uncertainty(10.25), 100.0); // 0.001 · 1 / 1e-5
    // A backwards query still becomes the reference: the next one, at 10.0, is then 1 s later and
    // gives the base value again.
    EXPECT_DOUBLE_EQ(uncertainty->uncertainty(9.0), 100.0); // backwards counts as 1e-5 s
    EXPECT_DOUBLE_EQ(uncertainty->uncertainty(10.0), 0.001); // exactly one interval after the last query
}

} // namespace
