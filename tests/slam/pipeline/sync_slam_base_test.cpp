// The common SLAM base's map optimisation: which adjustment a request runs,
// the local window's anchor reuse, the ranking of map points and its
// bookkeeping, and the settings the sliding-window flavour refuses.

#include "slam/pipeline/sync_slam_base.h"

#include "slam/optimization/optimized_calibration_validator.h"
#include "support/exception_message.h"
#include "support/slam_optimizer_doubles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = slam::SyncSlamBase::MapOptimizationArgs;

// Inherits the base's constructors unchanged and opens up its map, so a test can fill in key
// frames and points directly before asking for an optimisation or a score.
class BaseUnderTest : public slam::SyncSlamBase {
public:
    using SyncSlamBase::SyncSlamBase;
    // Hands out the base's own map by reference, so what a test adds here is what optimizeMap and
    // mapPointPriority then work on.
    slam::Map &slamMap() { return *map; }
};

// Key frames 1..count, each following the one before.
void addKeyFrameChain(slam::Map &map, int count) {
    // The link is set only once both ends exist: key frame 1 gets no predecessor, 2 points to 1, 3
    // to 2. A count of zero leaves the map as it was.
    for (int id = 1; id <= count; ++id) {
        map.addKeyFrame(id);
        if (id > 1) map.setPreviousKeyFrame(id, id - 1);
    }
}

// Takes a plain int rather than a named mode so that a test can also pass a value outside the
// named ones, such as 4. The other arguments keep their defaults.
Args mode(int m) {
    Args args;
    args.mode = m;
    return args;
}

TEST(SyncSlamBaseOptimizeMap, TheSwitchesChooseTheAdjustmentOfAnOrdinaryRequest) {
    struct Case {
        bool useLocalBa;
        bool globalBaOnly;
        std::vector<std::string> runs;
    };
    // With useLocalBa off nothing runs, whatever globalBaOnly says. With both on, a request made
    // in LOCAL mode is carried out as a global adjustment.
    const std::vector<Case> cases = {
        {false, false, {}},
        {false, true, {}},
        {true, false, {"local"}},
        {true, true, {"global"}},
    };
    for (const Case &c : cases) {
        // Labels a failure with both switches as digits: "10" is local adjustment on and
        // global-only off.
        SCOPED_TRACE(std::to_string(c.useLocalBa) + std::to_string(c.globalBaOnly));
        odometry::Parameters parameters;
        parameters.slam.useLocalBa = c.useLocalBa;
        parameters.slam.globalBaOnly = c.globalBaOnly;
        test::OptimizerDoubles doubles;
        // The double would report OPTIMIZED if it ran, so NOT_OPTIMIZED in the first two cases has
        // to come from the base skipping the request.
        doubles.bundleAdjuster.status = slam::BundleAdjuster::OPTIMIZED;
        BaseUnderTest base(parameters, nullptr, doubles.parts());
        const slam::BundleAdjuster::Status status = base.optimizeMap(mode(Args::LOCAL));
        EXPECT_EQ(doubles.bundleAdjuster.runs, c.runs);
        EXPECT_EQ(status, c.runs.empty() ? slam::BundleAdjuster::NOT_OPTIMIZED : slam::BundleAdjuster::OPTIMIZED);
        // Skipped requests are counted too.
        EXPECT_EQ(base.optimizationCount(), 1);
    }
}

TEST(SyncSlamBaseOptimizeMap, ExplicitModesRunTheirAdjustmentAndAnUnknownModeIsAnInternalError) {
    odometry::Parameters parameters;
    test::OptimizerDoubles doubles;
    BaseUnderTest base(parameters, nullptr, doubles.parts());
    const std::vector<int> vioKeyFrames = {1};
    Args vio = mode(Args::VIO);
    // Passed by address, so the list has to outlive the optimizeMap call.
    vio.vioKeyFrames = &vioKeyFrames;
    base.optimizeMap(mode(Args::GLOBAL));
    base.optimizeMap(vio);
    base.optimizeMap(mode(Args::LOOP_CLOSURE));
    EXPECT_EQ(doubles.bundleAdjuster.runs, (std::vector<std::string>{"global", "vio", "loop"}));
    EXPECT_EQ(errorOf([&] { base.optimizeMap(mode(4)); }), "Orvanta error: x:220");
}

TEST(SyncSlamBaseOptimizeMap, AnAnchorIsReusedAsOftenAsAllowedAndThenMovesToTheNextKeyFrame) {
    odometry::Parameters parameters;
    parameters.slam.useLocalBa = true;
    parameters.slam.localBaStride = 2;
    parameters.slam.localBaKeyFrames = 4;
    test::OptimizerDoubles doubles;
    BaseUnderTest base(parameters, nullptr, doubles.parts());
    addKeyFrameChain(base.slamMap(), 3);

    // With a stride of 2, anchor 1 serves calls one and two, and the third call moves on to key
    // frame 2 with the count back at 1. The rows build on each other because one base serves all
    // three calls.
    const std::vector<std::pair<int, int>> anchorAndCount = {{1, 1}, {1, 2}, {2, 1}};
    for (std::size_t call = 0; call < anchorAndCount.size(); ++call) {
        SCOPED_TRACE(call);
        base.optimizeMap(mode(Args::LOCAL));
        // The anchor the adjuster received and the one the base records must agree after each
        // call.
        EXPECT_EQ(doubles.bundleAdjuster.localAnchors.back(), anchorAndCount[call].first);
        EXPECT_EQ(base.anchorKeyFrameId(), anchorAndCount[call].first);
        EXPECT_EQ(base.anchorReuseCount(), anchorAndCount[call].second);
    }
}

TEST(SyncSlamBaseOptimizeMap, WithoutAnchorReuseTheAdjusterChoosesItsWindow) {
    odometry::Parameters parameters;
    parameters.slam.useLocalBa = true;
    test::OptimizerDoubles doubles;
    BaseUnderTest base(parameters, nullptr, doubles.parts());
    addKeyFrameChain(base.slamMap(), 3);
    base.optimizeMap(mode(Args::LOCAL));
    // -1 stands for no anchor, both in what the adjuster is given and in what the base keeps.
    EXPECT_EQ(doubles.bundleAdjuster.localAnchors, std::vector<int>{-1});
    EXPECT_EQ(base.anchorKeyFrameId(), -1);
}

TEST(SyncSlamBaseMapPointPriority, NewestKeyFrameNeverOptimisedTwoCamerasThreeKeyFramesScoresAsWeighted) {
    odometry::Parameters parameters;
    parameters.slam.useLocalBa = true;
    test::OptimizerDoubles doubles;
    BaseUnderTest base(parameters, nullptr, doubles.parts());
    slam::Map &map = base.slamMap();
    addKeyFrameChain(map, 3);
    map.addMapPoint(7);
    for (int keyFrame = 1; keyFrame <= 3; ++keyFrame) {
        slam::Observation &observation = map.addObservation(keyFrame, 7);
        observation.measurements.push_back({0, 10.0f, 10.0f});
        // Only the newest key frame sees the point through a second camera; the two older ones
        // have one measurement each.
        if (keyFrame == 3) observation.measurements.push_back({1, 12.0f, 10.0f});
    }
    const auto builder = slam::MapSlice::builder();
    builder->reset(map).addKeyFrame(1).addKeyFrame(2).addKeyFrame(3);
    // The sum is 121030. Its terms are whole numbers small enough for a float to hold exactly, so
    // the comparison needs no tolerance.
    EXPECT_EQ(base.mapPointPriority(7, *builder), 100000.0f + 20000.0f + 1000.0f + 30.0f);

    // Once optimised it loses the never-optimised bonus and ages by one per
    // request that scores it without optimising it.
    doubles.bundleAdjuster.scoreMapPoints = [](slam::Map &m, const slam::MapSlice::Builder::Score &score) {
        // The returned score is dropped: calling it is what tells the base that the point was a
        // candidate in this request. This slice does not affect the expected sums, which use the
        // outer builder with all three key frames.
        const auto sliceBuilder = slam::MapSlice::builder();
        sliceBuilder->reset(m).addKeyFrame(3);
        score(7, *sliceBuilder);
    };
    // Request 1 has point 7 in its problem, requests 2 and 3 only score it. Its age is therefore 3
    // - 1 = 2, and the sum becomes 120032: the 1000 is gone and 2 is added.
    doubles.bundleAdjuster.lastSliceMapPoints = {7};
    base.optimizeMap(mode(Args::LOCAL));
    doubles.bundleAdjuster.lastSliceMapPoints = {};
    base.optimizeMap(mode(Args::LOCAL));
    base.optimizeMap(mode(Args::LOCAL));
    EXPECT_EQ(base.mapPointPriority(7, *builder), 100000.0f + 20000.0f + 30.0f + 2.0f);
}

TEST(SyncSlamBaseMapPointPriority, ScoredPointsInTheLastProblemAreRememberedUnlessTheAdjustmentFailed) {
    struct Case {
        slam::BundleAdjuster::Status status;
        bool remembered;
    };
    // Only FAILED discards the bookkeeping. NOT_OPTIMIZED still records the points of the problem.
    const std::vector<Case> cases = {
        {slam::BundleAdjuster::OPTIMIZED, true},
        {slam::BundleAdjuster::NOT_OPTIMIZED, true},
        {slam::BundleAdjuster::FAILED, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        odometry::Parameters parameters;
        parameters.slam.useLocalBa = true;
        test::OptimizerDoubles doubles;
        BaseUnderTest base(parameters, nullptr, doubles.parts());
        slam::Map &map = base.slamMap();
        addKeyFrameChain(map, 2);
        for (int id : {5, 6}) {
            map.addMapPoint(id);
            map.addObservation(2, id).measurements.push_back({0, 1.0f, 1.0f});
        }
        // Both points are scored, only point 5 makes it into the problem.
        doubles.bundleAdjuster.lastSliceMapPoints = {5};
        doubles.bundleAdjuster.scoreMapPoints = [](slam::Map &m, const slam::MapSlice::Builder::Score &score) {
            const auto builder = slam::MapSlice::builder();
            builder->reset(m).addKeyFrame(2);
            score(5, *builder);
            score(6, *builder);
        };
        doubles.bundleAdjuster.status = c.status;
        base.optimizeMap(mode(Args::LOCAL));
        // The value is the number of the request that last had the point in its problem, here the
        // first, and -1 if there is none on record.
        EXPECT_EQ(base.lastOptimized(5), c.remembered ? 1 : -1);
        // Being scored is not enough: point 6 was a candidate but stayed out of the problem.
        EXPECT_EQ(base.lastOptimized(6), -1);

        // A later request that scores only point 6 forgets point 5.
        doubles.bundleAdjuster.status = slam::BundleAdjuster::OPTIMIZED;
        // Point 5 is now neither scored nor in the problem. Being scored alone would have kept its
        // record, as the ageing in the priority test relies on.
        doubles.bundleAdjuster.lastSliceMapPoints = {6};
        doubles.bundleAdjuster.scoreMapPoints = [](slam::Map &m, const slam::MapSlice::Builder::Score &score) {
            const auto builder = slam::MapSlice::builder();
            builder->reset(m).addKeyFrame(2);
            score(6, *builder);
        };
        base.optimizeMap(mode(Args::LOCAL));
        EXPECT_EQ(base.lastOptimized(5), -1);
        // 2 in every case, since a failed first request also counts as a request.
        EXPECT_EQ(base.lastOptimized(6), 2);
    }
}

TEST(SyncSlamBaseDebugObservations, TheLastProblemsObservationsAreKept) {
    odometry::Parameters parameters;
    test::OptimizerDoubles doubles;
    // The checks below read the second value back as the map point's id and the last as the
    // outlier flag.
    doubles.bundleAdjuster.debugObservations = {{3, 9, 0, true}};
    BaseUnderTest base(parameters, nullptr, doubles.parts());
    base.optimizeMap(mode(Args::GLOBAL));
    // Asserted rather than expected, because indexing an empty list next would be undefined.
    ASSERT_EQ(base.debugObservations().size(), 1u);
    EXPECT_EQ(base.debugObservations()[0].mapPointId, 9);
    EXPECT_TRUE(base.debugObservations()[0].outlier);
}

TEST(SyncSlamBaseConstruction, SlidingWindowFlavourRefusesClassicOnlySettingsInOrder) {
    struct Case {
        bool useLandmarks;
        std::string mapLoadPath;
        bool icpEnabled;
        std::string error;
    };
    // Each row drops the setting the row before was refused for, so the next check in line shows.
    // The first row breaks all three rules and reports only the landmarks one.
    const std::vector<Case> cases = {
        {true, "map.bin", true, "Orvanta error: x:83"},
        {false, "map.bin", true, "Orvanta error: x:84"},
        {false, "", true, "Orvanta error: x:85"},
        {false, "", false, "<no exception>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        odometry::Parameters parameters;
        parameters.slam.useLandmarks = c.useLandmarks;
        parameters.slam.mapLoadPath = c.mapLoadPath;
        parameters.slam.icpEnabled = c.icpEnabled;
        test::OptimizerDoubles doubles;
        // The final true selects the sliding-window flavour. The object is a temporary, as only
        // its construction matters.
        EXPECT_EQ(errorOf([&] { BaseUnderTest(parameters, nullptr, doubles.parts(), true); }), c.error);
    }
}

TEST(SyncSlamBaseConstruction, MissingPartsAreRefusedByName) {
    odometry::Parameters parameters;
    // An empty parts table already fails at the bundle adjuster, with no calibration path set.
    EXPECT_EQ(errorOf([&] { BaseUnderTest(parameters, nullptr, slam::SlamParts()); }),
              "Orvanta error: The bundle adjuster is not available in this build.");
    // Setting a result path is what makes the validator a required part; the same doubles
    // construct without one in the tests above.
    parameters.slam.calibrationResultPath = "calibration-result.json";
    test::OptimizerDoubles doubles;
    EXPECT_EQ(errorOf([&] { BaseUnderTest(parameters, nullptr, doubles.parts()); }),
              "Orvanta error: The calibration validator is not available in this build.");
}

// Counts the maps it is shown.
class CountingValidator : public slam::OptimizedCalibrationValidator {
public:
    explicit CountingValidator(int &maps) : maps(maps) {}
    void addMap(const slam::Map &) override { ++maps; }
    bool validate() override { return false; }

private:
    // A reference to the test's counter, because the validator itself is handed over to the base.
    // The counter must outlive it.
    int &maps;
};

TEST(SyncSlamBaseOptimizeMap, OnlyAnOptimisedMapReachesTheCalibrationValidator) {
    odometry::Parameters parameters;
    parameters.slam.calibrationResultPath = "calibration-result.json";
    parameters.slam.globalBaOnly = true;
    test::OptimizerDoubles doubles;
    // A copy of the doubles' table, extended with the validator factory before the base is built
    // from it.
    slam::SlamParts parts = doubles.parts();
    int maps = 0;
    parts.buildCalibrationValidator = [&](const odometry::Parameters &) {
        return std::make_unique<CountingValidator>(maps);
    };
    BaseUnderTest base(parameters, nullptr, parts);
    // One base goes through all three outcomes, so the counter adds up over them and a single call
    // to addMap is expected in total.
    for (slam::BundleAdjuster::Status status :
         {slam::BundleAdjuster::NOT_OPTIMIZED, slam::BundleAdjuster::FAILED, slam::BundleAdjuster::OPTIMIZED}) {
        doubles.bundleAdjuster.status = status;
        base.optimizeMap(mode(Args::GLOBAL));
    }
    EXPECT_EQ(maps, 1);
}

} // namespace
