// The map optimiser on small maps of known geometry: which blocks a slice
// frees, which terms it adds, how residuals are judged, its errors and its
// solve against the true scene. Every test runs on each adapter type the
// build offers (the parameter is the type requested from the factory).

#include "optimization_fixtures.h"
#include "slam/optimization/map_optimizer.h"
#include "slam/optimization/problem_weights.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace optimizationtest;
using slam::VariableId;

constexpr VariableId keyFrame(int id) { return {VariableId::KEY_FRAME, id}; }
constexpr VariableId mapPoint(int id) { return {VariableId::MAP_POINT, id}; }
constexpr VariableId camera(int id) { return {VariableId::CAMERA, id}; }

class MapOptimizerTest : public ::testing::TestWithParam<int> {
protected:
    std::unique_ptr<slam::MapOptimizer> build(const odometry::Parameters &parameters) {
        return slam::MapOptimizer::build(parameters, GetParam());
    }
};

// Two key frames one metre apart seeing four points with one camera.
struct TwoKeyFrameMap {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    TwoKeyFrameMap(bool inertial, bool stereo) {
        if (stereo) {
            addStereoCameras(*map, 0.1);
        } else {
            addMonoCamera(*map);
        }
        addKeyFrame(*map, 1, poseAt({0, 0, 0}, {0, 0, 0}));
        addKeyFrame(*map, 2, poseAt({1, 0, 0}, {0, 0.05, 0}));
        map->setPreviousKeyFrame(2, 1);
        const Eigen::Vector3d points[] = {{0, 0, 4}, {1, 1, 5}, {-1, 0.5, 6}, {0.5, -1, 3}};
        for (int i = 1; i <= 4; ++i) {
            map->addMapPoint(i).position = points[i - 1];
            observe(*map, 1, i, {0}, false);
            observe(*map, 2, i, {0}, false);
        }
        if (inertial) {
            map->addSpeedAndBias(1);
            map->addSpeedAndBias(2);
        }
    }
    slam::MapSlice slice(int gaugeKeyFrame, bool inertialGauge) const {
        slam::MapSlice s = sliceOf(
            {camera(0), keyFrame(1), keyFrame(2), mapPoint(1), mapPoint(2), mapPoint(3), mapPoint(4)}, {camera(0)});
        s.gaugeKeyFrameId = gaugeKeyFrame;
        s.inertialGauge = inertialGauge;
        return s;
    }
};

struct Dimensions {
    Eigen::Index rows = 0;
    Eigen::Index columns = 0;
};

Dimensions problemDimensions(slam::MapOptimizer &optimizer, slam::Map &map, const slam::MapSlice &slice) {
    Eigen::MatrixXd jacobian;
    Eigen::VectorXd residual;
    optimizer.evaluateJacobian(map, slice, &jacobian, &residual, nullptr, nullptr);
    return {residual.size(), jacobian.cols()};
}

// Four points seen twice by one camera: 16 rows; key frame 2 and the points
// are free: 15 + 12 tangent columns with velocity blocks, 6 + 12 without.
constexpr Eigen::Index REPROJECTION_ROWS = 16;

struct GaugeCase {
    const char *name;
    bool inertial;
    bool inertialGauge;
    int referencePriorKind; // 0 none
    bool densePrior;
    Eigen::Index referenceColumns; // free tangent columns of key frame 1
    Eigen::Index extraRows; // rows beyond the reprojections
};

TEST_P(MapOptimizerTest, HoldsTheReferenceKeyFrameByTheGaugeRules) {
    const GaugeCase cases[] = {
        // Position and orientation (and the velocity block) constant; the
        // first key frame's gravity-direction prior (2 rows).
        {"inertial gauge, no priors", true, true, 0, false, 0, 2},
        // A kind-3 or kind-4 prior frees the orientation, which the gauge
        // term (1 row) then holds.
        {"inertial gauge, VIO prior", true, true, 3, false, 12, 2 + 6 + 1},
        {"inertial gauge, velocity prior", true, true, 4, false, 12, 2 + 9 + 1},
        {"gauge flag clear", true, false, 0, false, 12, 2 + 1},
        // Without inertial data each key frame gets a vertical prior.
        {"no inertial data", false, true, 0, false, 3, 2 + 2 + 1},
        // The dense prior holds the gauge: no gravity prior, no gauge term.
        {"dense prior", true, true, 0, true, 12, 15},
    };
    for (const GaugeCase &c : cases) {
        SCOPED_TRACE(c.name);
        TwoKeyFrameMap m(c.inertial, false);
        if (c.referencePriorKind != 0) m.map->addKeyFramePrior(1).kind = c.referencePriorKind;
        // Ceres takes no dense prior (its adapter refuses generic residuals).
        if (c.densePrior && GetParam() == 1) continue;
        if (c.densePrior) {
            solver::MarginalPrior prior;
            prior.form = 1;
            prior.matrix = Eigen::MatrixXd::Identity(15, 15);
            prior.vector = Eigen::VectorXd::Zero(15);
            prior.linearizationPoint = Eigen::VectorXd::Zero(16);
            prior.linearizationPoint(6) = 1.0;
            m.map->setDensePrior(prior, {keyFrame(1)});
        }
        auto optimizer = build(odometry::Parameters());
        const Dimensions d = problemDimensions(*optimizer, *m.map, m.slice(1, c.inertialGauge));
        const Eigen::Index otherColumns = (c.inertial ? 15 : 6) + 12;
        EXPECT_EQ(d.columns, otherColumns + c.referenceColumns);
        EXPECT_EQ(d.rows, REPROJECTION_ROWS + c.extraRows);
    }
}

TEST_P(MapOptimizerTest, WarnsOnceAndDropsTheVioPriorWhenAnchoredOtherwise) {
    struct Case {
        const char *name;
        bool absolutePoses, landmarks;
        Eigen::Index priorRows;
    } cases[] = {
        {"VIO prior alone", false, false, 6},
        {"with absolute pose priors", true, false, 0},
        {"with landmarks", false, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters = visualOnlyParameters();
        parameters.slam.slamWithoutImu = false;
        parameters.slam.verticalPriorSigma = 0;
        parameters.slam.useAbsolutePosePrior = c.absolutePoses;
        parameters.slam.useLandmarks = c.landmarks;
        testing::internal::CaptureStderr();
        auto optimizer = build(parameters);
        TwoKeyFrameMap m(false, false);
        m.map->addKeyFramePrior(2).kind = slam::KeyFramePrior::ODOMETRY_POSE;
        const Dimensions d = problemDimensions(*optimizer, *m.map, m.slice(-1, true));
        optimizer->optimize(*m.map, m.slice(-1, true));
        const std::string output = testing::internal::GetCapturedStderr();
        const std::string warning =
            "Orvanta WARN: Automatically disabling -useVioAbsolutePrior with -useAbsolutePosePrior, -useLandmarks\n";
        const bool warned = c.absolutePoses || c.landmarks;
        EXPECT_EQ(output.find(warning) != std::string::npos, warned);
        EXPECT_EQ(output.find(warning), output.rfind(warning)) << "printed more than once";
        EXPECT_EQ(d.rows, REPROJECTION_ROWS + c.priorRows);
    }
}

// A with-depth observation of point 1 by key frame 1 at a wrong depth: the
// residual's third component shows the depth weight.
struct DepthCase {
    bool stereo;
    float depth;
};

Eigen::VectorXd depthResidual(slam::MapOptimizer &optimizer, const DepthCase &c, double &trueDistance) {
    TwoKeyFrameMap m(false, c.stereo);
    slam::Observation &o = m.map->observation(1, 1);
    trueDistance = m.map->mapPoint(1).position.norm();
    o.useDepth = true;
    o.depth = c.depth;
    slam::MapSlice slice = sliceOf({camera(0), camera(1), keyFrame(1), mapPoint(1)}, {});
    if (!c.stereo) slice.entries.erase(slice.entries.begin() + 1);
    Eigen::VectorXd residual;
    optimizer.evaluateJacobian(*m.map, slice, nullptr, &residual, nullptr, nullptr);
    return residual;
}

TEST_P(MapOptimizerTest, WeighsMeasuredDepthByTheStereoBaseline) {
    odometry::Parameters parameters = visualOnlyParameters();
    auto optimizer = build(parameters);
    double distance = 0;
    // One camera: no baseline, so the depth residual carries no weight.
    const Eigen::VectorXd mono = depthResidual(*optimizer, {false, 4.2f}, distance);
    ASSERT_EQ(mono.size(), 3);
    EXPECT_EQ(mono.norm(), 0.0);
    // Two cameras 0.1 m apart: weight (0.1 / 1) / 0.012 on the inverse
    // depth (a misfit small enough to stay clear of the robust loss).
    const float w = float(0.1 / 1.0) / 0.012f;
    const Eigen::VectorXd stereo = depthResidual(*optimizer, {true, 4.2f}, distance);
    ASSERT_EQ(stereo.size(), 3);
    const double expected = w * (1.0 / distance - 1.0 / double(4.2f));
    EXPECT_NEAR(stereo(0), 0.0, 1e-6);
    EXPECT_NEAR(stereo(1), 0.0, 1e-6);
    EXPECT_NEAR(stereo(2), expected, 1e-4 * std::abs(expected));
}

TEST_P(MapOptimizerTest, MeasuresDepthsBelowAMillimetreAsAMillimetre) {
    auto optimizer = build(visualOnlyParameters());
    double distance = 0;
    const Eigen::VectorXd clamped = depthResidual(*optimizer, {true, 0.0004f}, distance);
    const Eigen::VectorXd millimetre = depthResidual(*optimizer, {true, 0.001f}, distance);
    const Eigen::VectorXd twoMillimetres = depthResidual(*optimizer, {true, 0.002f}, distance);
    EXPECT_EQ(clamped, millimetre);
    EXPECT_NE(clamped, twoMillimetres);
}

// Key frame 1 and point 1, both fixed, with one observation whose misfit
// gives the requested cost; the solve moves nothing.
bool reprojectionOutlier(slam::MapOptimizer &optimizer, bool withDepth, double cost) {
    auto map = slam::Map::build();
    addStereoCameras(*map, 0.1);
    addKeyFrame(*map, 1, util::SE3d());
    map->addMapPoint(1).position = Eigen::Vector3d(0, 0, 4);
    slam::Observation &o = observe(*map, 1, 1, {0}, withDepth);
    if (withDepth) {
        // Inverse-depth misfit r = w·(1/4 - 1/depth), cost r²/2.
        const double w = double(float(0.1 / 1.0) / 0.012f);
        o.depth = float(1.0 / (0.25 + std::sqrt(2 * cost) / w));
    } else {
        o.measurements[0].x += float(std::sqrt(2 * cost) * double(0.012f));
    }
    const slam::MapSlice slice =
        sliceOf({camera(0), camera(1), keyFrame(1), mapPoint(1)}, {camera(0), camera(1), keyFrame(1), mapPoint(1)});
    optimizer.optimize(*map, slice);
    int calls = 0;
    bool outlier = false;
    optimizer.classifyReprojections(*map, [&](int k, int p, int c, bool isOutlier) {
        EXPECT_EQ(k, 1);
        EXPECT_EQ(p, 1);
        EXPECT_EQ(c, 0);
        ++calls;
        outlier = isOutlier;
    });
    EXPECT_EQ(calls, 1);
    return outlier;
}

TEST_P(MapOptimizerTest, JudgesReprojectionsByCostPerResidualRow) {
    auto optimizer = build(visualOnlyParameters());
    // Threshold 2 px: outlier when 2·cost / rows > 4.
    const struct {
        bool withDepth;
        double cost;
        bool outlier;
    } cases[] = {
        {true, 5.98, false}, {true, 6.02, true}, {false, 3.98, false}, {false, 4.02, true}, {false, 0.0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.withDepth << " cost " << c.cost);
        EXPECT_EQ(reprojectionOutlier(*optimizer, c.withDepth, c.cost), c.outlier);
    }
}

// Two fixed key frames joined by a relative-pose link whose translation is
// off by 0.1 m; its position covariance is scaled so the link costs `cost`.
bool linkValid(slam::MapOptimizer &optimizer, double cost) {
    auto map = slam::Map::build();
    addMonoCamera(*map);
    addKeyFrame(*map, 1, util::SE3d());
    addKeyFrame(*map, 2, poseAt({1, 0, 0}, {0, 0, 0}));
    map->setPreviousKeyFrame(2, 1);
    slam::LinkWeights weights{};
    for (int i = 0; i < 3; ++i) {
        weights[i * 4] = 1.0f;
        weights[9 + i * 4] = 1.0f;
    }
    const util::SE3d measured = (map->keyFrame(2, false).pose.inverse() * map->keyFrame(1, false).pose);
    const util::SE3d offset = poseAt({0.1, 0, 0}, {0, 0, 0}) * measured;
    const slam::MapSlice slice = sliceOf({camera(0), keyFrame(1), keyFrame(2)}, {camera(0), keyFrame(1), keyFrame(2)});
    // The cost is inverse to the position variance: measure it at variance 1.
    map->addOdometryLink(1, 2) = slam::OdometryLink::fromRelativePose(offset, weights.data());
    const double unitCost = optimizer.evaluateJacobian(*map, slice, nullptr, nullptr, nullptr, nullptr);
    EXPECT_GT(unitCost, 0.0);
    for (int i = 0; i < 3; ++i) weights[9 + i * 4] = float(unitCost / cost);
    map->odometryLink(1, 2) = slam::OdometryLink::fromRelativePose(offset, weights.data());
    optimizer.optimize(*map, slice);
    int calls = 0;
    bool valid = false;
    optimizer.classifyOdometryLinks(*map, [&](int from, int to, bool isValid) {
        EXPECT_EQ(from, 1);
        EXPECT_EQ(to, 2);
        ++calls;
        valid = isValid;
    });
    EXPECT_EQ(calls, 1);
    return valid;
}

TEST_P(MapOptimizerTest, JudgesOdometryLinksAgainstTheValidityLimit) {
    // Links enter only outside visual-only mode; no vertical priors.
    odometry::Parameters parameters;
    parameters.slam.verticalPriorSigma = 0;
    auto optimizer = build(parameters);
    // Limit 15: valid while 2·cost ≤ 15.
    for (const auto &[cost, valid] : {std::pair{7.45, true}, std::pair{7.55, false}}) {
        SCOPED_TRACE(cost);
        EXPECT_EQ(linkValid(*optimizer, cost), valid);
    }
}

TEST_P(MapOptimizerTest, LeavesOutLinksWhoseWeightsAreNotPositiveDefinite) {
    odometry::Parameters parameters;
    parameters.slam.verticalPriorSigma = 0;
    auto optimizer = build(parameters);
    const struct {
        const char *name;
        float weight;
        Eigen::Index linkRows;
    } cases[] = {{"positive definite", 1.0f, 6}, {"zero", 0.0f, 0}, {"negative", -1.0f, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TwoKeyFrameMap m(false, false);
        slam::LinkWeights weights{};
        for (int i = 0; i < 3; ++i) weights[i * 4] = weights[9 + i * 4] = c.weight;
        m.map->addOdometryLink(1, 2) =
            slam::OdometryLink::fromRelativePose(m.map->keyFrame(2, false).pose.inverse(), weights.data());
        testing::internal::CaptureStderr();
        const Dimensions d = problemDimensions(*optimizer, *m.map, m.slice(-1, true));
        const std::string output = testing::internal::GetCapturedStderr();
        EXPECT_EQ(d.rows, REPROJECTION_ROWS + c.linkRows);
        // The first of every hundred is reported.
        if (c.weight == 0.0f) EXPECT_NE(output.find("Orvanta WARN: map optimiser: a link or prior"), std::string::npos);
        if (c.weight < 0.0f) EXPECT_EQ(output, "");
    }
}

TEST_P(MapOptimizerTest, RejectsUnknownRecordKinds) {
    struct Case {
        const char *name;
        std::function<void(slam::MapOptimizer &, TwoKeyFrameMap &)> run;
        std::string error;
    };
    const auto optimizeAll = [](slam::MapOptimizer &o, TwoKeyFrameMap &m) { o.optimize(*m.map, m.slice(-1, true)); };
    const Case cases[] = {
        {"prior kind 5",
         [&](slam::MapOptimizer &o, TwoKeyFrameMap &m) {
             m.map->addKeyFramePrior(2).kind = 5;
             optimizeAll(o, m);
         },
         "Orvanta error: unsupported 5"},
        {"odometry link kind 0",
         [&](slam::MapOptimizer &o, TwoKeyFrameMap &m) {
             m.map->addOdometryLink(1, 2);
             optimizeAll(o, m);
         },
         "Orvanta error: x:414"},
        {"map point in the dense prior",
         [&](slam::MapOptimizer &o, TwoKeyFrameMap &m) {
             solver::MarginalPrior prior;
             prior.form = 1;
             m.map->setDensePrior(prior, {mapPoint(1)});
             optimizeAll(o, m);
         },
         "Orvanta error: x:957"},
        {"map point kept by a marginalisation",
         [&](slam::MapOptimizer &o, TwoKeyFrameMap &m) {
             solver::MarginalPrior prior;
             o.marginalize(*m.map, m.slice(-1, true), {keyFrame(1), mapPoint(1)}, 0.0f, prior,
                           slam::MapOptimizer::KeptPriors::INCLUDED);
         },
         "Orvanta error: x:1073"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto optimizer = build(odometry::Parameters());
        TwoKeyFrameMap m(false, false);
        EXPECT_EQ(errorOf([&] { c.run(*optimizer, m); }), c.error);
        // The next problem starts clean.
        TwoKeyFrameMap clean(false, false);
        EXPECT_NO_THROW(optimizer->optimize(*clean.map, clean.slice(-1, true)));
    }
}

TEST_P(MapOptimizerTest, ReportsNothingOptimizedAndStillRefreshes) {
    auto optimizer = build(visualOnlyParameters());
    TwoKeyFrameMap m(false, false);
    // Nothing free, and point 1 seen 0.1 off by key frame 1: the solve has
    // nothing to do, yet the refreshed costs show the misfit.
    m.map->observation(1, 1).measurements[0].x += 0.1f;
    const slam::MapSlice slice = sliceOf({camera(0), keyFrame(1), mapPoint(1)}, {camera(0), keyFrame(1), mapPoint(1)});
    EXPECT_EQ(optimizer->optimize(*m.map, slice), 1);
    int outliers = 0;
    optimizer->classifyReprojections(*m.map, [&](int, int, int, bool outlier) { outliers += outlier ? 1 : 0; });
    EXPECT_EQ(outliers, 1);
}

TEST_P(MapOptimizerTest, ReportsOutliersAsTheFullClassificationDoes) {
    using Report = std::array<int, 3>;
    // Key frame 3 sees points 2 and 9 far off in both cameras, point 5 in
    // the second only. With removal, the second camera's entry of a removed
    // observation must be skipped, as the full classification skips it.
    const auto run = [&](bool outliersOnly, bool remove) {
        StereoScene scene(4, 30, 0.001, 7);
        for (const auto &[point, cameras] :
             std::vector<std::pair<int, std::vector<int>>>{{2, {0, 1}}, {9, {0, 1}}, {5, {1}}}) {
            for (int c : cameras) scene.map->observation(3, point).measurements[std::size_t(c)].x += 0.2f;
        }
        auto optimizer = build(visualOnlyParameters());
        EXPECT_EQ(optimizer->optimize(*scene.map, wholeMap(*scene.map, {1})), 0);
        std::vector<Report> reports;
        const auto report = [&](int k, int p, int c) {
            reports.push_back({k, p, c});
            if (remove) scene.map->removeObservation(k, p);
        };
        if (outliersOnly) {
            optimizer->forEachReprojectionOutlier(*scene.map, report);
        } else {
            optimizer->classifyReprojections(*scene.map, [&](int k, int p, int c, bool outlier) {
                if (outlier) report(k, p, c);
            });
        }
        return reports;
    };
    const struct {
        bool remove;
        std::vector<Report> expected;
    } cases[] = {
        {false, {{3, 2, 0}, {3, 2, 1}, {3, 5, 1}, {3, 9, 0}, {3, 9, 1}}},
        {true, {{3, 2, 0}, {3, 5, 1}, {3, 9, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.remove ? "removing" : "keeping");
        std::vector<Report> full = run(false, c.remove);
        // In the same order too.
        EXPECT_EQ(run(true, c.remove), full);
        std::sort(full.begin(), full.end());
        EXPECT_EQ(full, c.expected);
    }
}

TEST_P(MapOptimizerTest, RestoresTheSliceWhenTheSolveFails) {
    auto optimizer = build(visualOnlyParameters());
    StereoScene scene(4, 30, 0.001, 7);
    // A point at infinity makes the first evaluation fail.
    scene.map->mapPoint(3).position.x() = std::numeric_limits<double>::infinity();
    std::vector<util::SE3d> before;
    for (const slam::KeyFrame &k : scene.map->keyFrames()) before.push_back(k.pose);
    const Eigen::Vector3d pointBefore = scene.map->mapPoint(5).position;
    EXPECT_EQ(optimizer->optimize(*scene.map, wholeMap(*scene.map, {1})), 2);
    for (const slam::KeyFrame &k : scene.map->keyFrames()) {
        EXPECT_EQ(k.pose.translation(), before[k.id - 1].translation()) << k.id;
        EXPECT_EQ(k.pose.rotation().coeffs(), before[k.id - 1].rotation().coeffs()) << k.id;
    }
    EXPECT_EQ(scene.map->mapPoint(5).position, pointBefore);
}

TEST_P(MapOptimizerTest, RestoresValuesThatAFailedSolveHadMoved) {
    // Links count outside visual-only mode; no vertical priors.
    odometry::Parameters parameters;
    parameters.slam.verticalPriorSigma = 0;
    auto optimizer = build(parameters);
    TwoKeyFrameMap m(false, false);
    // A link between the two fixed key frames, 1000 km off: its cost, beyond
    // any solve's reach, marks the result as a numerical failure after the
    // free point has taken its steps.
    slam::LinkWeights weights{};
    for (int i = 0; i < 3; ++i) weights[i * 4] = weights[9 + i * 4] = 1.0f;
    const util::SE3d measured = m.map->keyFrame(2, false).pose.inverse() * m.map->keyFrame(1, false).pose;
    m.map->addOdometryLink(1, 2) =
        slam::OdometryLink::fromRelativePose(poseAt({1e6, 0, 0}, {0, 0, 0}) * measured, weights.data());
    m.map->mapPoint(2).position += Eigen::Vector3d(0.1, -0.1, 0.2);
    const Eigen::Vector3d before = m.map->mapPoint(2).position;
    const slam::MapSlice slice =
        sliceOf({camera(0), keyFrame(1), keyFrame(2), mapPoint(2)}, {camera(0), keyFrame(1), keyFrame(2)});
    EXPECT_EQ(optimizer->optimize(*m.map, slice), 2);
    EXPECT_EQ(m.map->mapPoint(2).position, before);
}

TEST_P(MapOptimizerTest, RecoversTheTrueStereoSceneFromPerturbedValues) {
    // 0.5 px of noise at a focal length of 500 px.
    StereoScene scene(10, 200, 0.5 / 500, 3);
    ASSERT_GT(scene.largestPositionError(), 0.02);
    odometry::Parameters parameters = visualOnlyParameters();
    parameters.slam.mapOptimizerIterations = 10;
    auto optimizer = build(parameters);
    EXPECT_EQ(optimizer->optimize(*scene.map, wholeMap(*scene.map, {1})), 0);
    EXPECT_LT(scene.largestPositionError(), 0.01);
}

TEST_P(MapOptimizerTest, HoldsTheIntrinsicsOfAFreeCameraWithoutTheFreeIntrinsicsFlag) {
    // Intrinsics optimisation asked for, but no projection through variable
    // intrinsics: the free camera's pinhole parameters must stay as given
    // (the problem must still be stated and solved).
    const double intrinsics[] = {500, 510, 320, 240};
    auto map = slam::Map::build();
    slam::Camera &c = map->addCamera(0);
    c.model = slam::Camera::Model::create(1, intrinsics, 4);
    const util::SE3d truth = poseAt({1, 0, 0}, {0, 0.05, 0});
    addKeyFrame(*map, 1, poseAt({0, 0, 0}, {0, 0, 0}));
    addKeyFrame(*map, 2, truth);
    const Eigen::Vector3d points[] = {{0, 0, 4}, {1, 1, 5}, {-1, 0.5, 6}, {0.5, -1, 3}, {2, 0.3, 5}, {1.5, -0.5, 4}};
    std::vector<VariableId> entries{camera(0), keyFrame(1), keyFrame(2)}, fixed{keyFrame(1)};
    for (int i = 1; i <= 6; ++i) {
        map->addMapPoint(i).position = points[i - 1];
        for (int k : {1, 2}) {
            // The measurements are undistorted pixels of the pinhole.
            for (auto &m : observe(*map, k, i, {0}, false).measurements) {
                m.x = float(intrinsics[0] * m.x + intrinsics[2]);
                m.y = float(intrinsics[1] * m.y + intrinsics[3]);
            }
        }
        entries.push_back(mapPoint(i));
        fixed.push_back(mapPoint(i));
    }
    map->keyFrame(2, false).pose = poseAt({1.05, -0.03, 0.02}, {0.01, 0.04, -0.01});

    odometry::Parameters parameters = visualOnlyParameters();
    parameters.slam.optimizeIntrinsics = true;
    parameters.slam.freeCameraIntrinsics = false;
    parameters.slam.mapOptimizerIterations = 10;
    auto optimizer = build(parameters);
    EXPECT_EQ(optimizer->optimize(*map, sliceOf(entries, fixed)), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(map->camera(0).model->parameters()[i], intrinsics[i]) << i;
    EXPECT_LT((map->keyFrame(2, false).pose.translation() - truth.translation()).norm(), 1e-4);
}

// A key frame between two absolute priors: one where it stands (σ 10 cm,
// 0.1 rad) and one 0.5 m to its side, turned 0.3 rad back. Its solution is
// the inverse-variance mean: a firm second prior pulls it nearly all the
// way, a loose one hardly at all, and one without orientation moves only the
// position.
TEST_P(MapOptimizerTest, WeighsAbsolutePosePriorsByTheirInverseCovariance) {
    const struct {
        const char *name;
        double sigma; // metres and radians of the second prior
        bool hasOrientation;
    } cases[] = {{"firm, 1 cm", 0.01, true}, {"loose, 10 m", 10.0, true}, {"position only, 1 cm", 0.01, false}};
    const Eigen::Vector3d sideways(0, 0.5, 0);
    const util::SE3d start = poseAt({1, 0, 0}, {0, 0, 0.3});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto map = slam::Map::build();
        addKeyFrame(*map, 1, start);
        map->setAbsoluteAligned(true);
        const auto addPrior = [&](const util::SE3d &pose, double sigma, bool hasOrientation) {
            slam::KeyFramePrior &prior = map->addKeyFramePrior(1);
            prior.kind = slam::KeyFramePrior::ABSOLUTE_POSE;
            prior.position = pose.translation();
            prior.positionCovariance = sigma * sigma * Eigen::Matrix3d::Identity();
            prior.hasOrientation = hasOrientation;
            const double orientationVariance = hasOrientation ? sigma * sigma : INFINITY;
            prior.orientationCovariance = orientationVariance * Eigen::Matrix3d::Identity();
            if (hasOrientation) prior.orientation = pose.rotation();
        };
        addPrior(start, 0.1, true);
        addPrior(poseAt(start.translation() + sideways, {0, 0, 0}), c.sigma, c.hasOrientation);

        odometry::Parameters parameters = visualOnlyParameters();
        parameters.slam.useAbsolutePosePrior = true;
        parameters.slam.mapOptimizerIterations = 20;
        testing::internal::CaptureStderr();
        auto optimizer = build(parameters);
        const std::string warnings = testing::internal::GetCapturedStderr();
        slam::MapSlice slice = sliceOf({keyFrame(1)}, {});
        slice.gaugeKeyFrameId = -1;
        EXPECT_LE(optimizer->optimize(*map, slice), 1);

        const double reference = 1.0 / (0.1 * 0.1), pulling = 1.0 / (c.sigma * c.sigma);
        const Eigen::Vector3d expected = start.translation() + sideways * pulling / (reference + pulling);
        const util::SE3d &solved = map->keyFrame(1, false).pose;
        EXPECT_LT((solved.translation() - expected).norm(), 1e-4) << solved.translation().transpose();
        // The orientation residuals are 2 sin(Δ/2) each: the minimum has
        // tan θ = w₁ sin 0.3 / (w₂ + w₁ cos 0.3).
        const double turning = c.hasOrientation ? pulling : 0.0;
        const double expectedAngle = std::atan2(reference * std::sin(0.3), turning + reference * std::cos(0.3));
        const Eigen::AngleAxisd rotation(solved.rotation());
        EXPECT_NEAR(rotation.angle() * rotation.axis().z(), expectedAngle, 1e-5);
        EXPECT_EQ(warnings.find("not positive definite"), std::string::npos) << warnings;
    }
}

// Four key frames a metre apart on a line, the two ends held 0.3 m further
// apart than the three odometry links say. The links' weights are the
// odometry's covariances, so the misfit is shared out in proportion to
// them: the loose middle link takes nearly all of it and the firm ones
// keep their key frames where the odometry put them.
TEST_P(MapOptimizerTest, AChainGivesItsCorrectionToTheLinkTheOdometryWasLeastSureOf) {
    const double misfit = 0.3;
    const struct {
        const char *name;
        std::array<double, 3> positionSigmas;
    } cases[] = {{"loose middle link", {0.01, 1.0, 0.01}},
                 {"loose first link", {1.0, 0.01, 0.01}},
                 {"equal links", {0.1, 0.1, 0.1}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto map = slam::Map::build();
        addMonoCamera(*map);
        for (int id = 1; id <= 4; ++id) {
            const double x = id - 1 + (id == 4 ? misfit : 0.0);
            addKeyFrame(*map, id, poseAt({x, 0, 0}, {0, 0, 0}));
            if (id == 1) continue;
            map->setPreviousKeyFrame(id, id - 1);
            slam::LinkWeights weights{};
            const double variance = c.positionSigmas[std::size_t(id - 2)] * c.positionSigmas[std::size_t(id - 2)];
            for (int i = 0; i < 3; ++i) {
                weights[std::size_t(i * 4)] = 1e-6f;
                weights[std::size_t(9 + i * 4)] = float(variance);
            }
            // The odometry saw each step as exactly one metre.
            const util::SE3d step = poseAt({1, 0, 0}, {0, 0, 0}).inverse();
            map->addOdometryLink(id - 1, id) = slam::OdometryLink::fromRelativePose(step, weights.data());
        }
        odometry::Parameters parameters;
        parameters.slam.verticalPriorSigma = 0;
        parameters.slam.mapOptimizerIterations = 20;
        auto optimizer = build(parameters);
        slam::MapSlice slice = sliceOf({camera(0), keyFrame(1), keyFrame(2), keyFrame(3), keyFrame(4)},
                                       {camera(0), keyFrame(1), keyFrame(4)});
        slice.gaugeKeyFrameId = -1;
        EXPECT_LE(optimizer->optimize(*map, slice), 1);

        double total = 0;
        for (double sigma : c.positionSigmas) total += sigma * sigma;
        double expected = 0;
        for (int id = 2; id <= 3; ++id) {
            const double sigma = c.positionSigmas[std::size_t(id - 2)];
            expected += 1.0 + misfit * sigma * sigma / total;
            const Eigen::Vector3d solved = map->keyFrame(id, false).pose.translation();
            EXPECT_LT((solved - Eigen::Vector3d(expected, 0, 0)).norm(), 1e-3) << id << ": " << solved.transpose();
        }
    }
}

// The sliding-window solver (requested type 2) and the Ceres adapter (1).
INSTANTIATE_TEST_SUITE_P(SlidingWindowSolver, MapOptimizerTest, ::testing::Values(2));
INSTANTIATE_TEST_SUITE_P(Ceres, MapOptimizerTest, ::testing::Values(1));

// The odometry fills the weights with covariances: s·I₃ of the orientation
// quaternion (s its covariance's Frobenius norm) and the position
// covariance. The information is their inverse, the standard deviations
// scaled by a and b.
TEST(ProblemWeights, LinkCovarianceFactorsIntoTheRootOfItsInverse) {
    // An orientation of 0.01 rad on each axis: the quaternion's vector part
    // varies by a quarter of that variance, s = √3·(1e-4 / 4).
    const double angleVariance = 1e-4, s = std::sqrt(3.0) * angleVariance / 4.0;
    const Eigen::Matrix3d position = (Eigen::Matrix3d() << 4, 1, 0, 1, 3, 0.5, 0, 0.5, 2).finished() * 1e-4;
    slam::LinkWeights w{};
    for (int i = 0; i < 3; ++i) w[std::size_t(i * 4)] = float(s);
    for (int i = 0; i < 9; ++i) w[std::size_t(9 + i)] = float(position.data()[i]);
    const struct { float a, b, scale; } cases[] = {{1.0f, 1.0f, 1.0f}, {0.5f, 0.1f, 1.0f}, {0.25f, 0.1f, 3.0f}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " " << c.b << " " << c.scale);
        std::array<float, 36> u{};
        ASSERT_TRUE(slam::sqrtInformationFromLinkWeights(w, c.a, c.b, c.scale, u));
        const Eigen::Matrix<double, 6, 6> U = Eigen::Map<const Eigen::Matrix<float, 6, 6>>(u.data()).cast<double>();
        Eigen::Matrix<double, 6, 6> expected = Eigen::Matrix<double, 6, 6>::Zero();
        expected.topLeftCorner<3, 3>() = c.scale * position.inverse() / double(c.a * c.a);
        expected.bottomRightCorner<3, 3>().diagonal().setConstant(c.scale / (angleVariance * c.b * c.b));
        EXPECT_LT((U.transpose() * U - expected).norm(), 1e-5 * expected.norm());
        EXPECT_EQ(U.triangularView<Eigen::StrictlyLower>().toDenseMatrix().norm(), 0.0);
    }
}

TEST(ProblemWeights, RefusesCovariancesThatAreNotPositiveDefiniteAndFinite) {
    const struct {
        const char *name;
        float positionDiagonal;
        float rotationDiagonal;
        float scale;
    } cases[] = {
        {"zero position covariance", 0.0f, 1.0f, 1.0f},       {"negative position variance", -1.0f, 1.0f, 1.0f},
        {"zero rotation covariance", 1.0f, 0.0f, 1.0f},       {"not a number", std::nanf(""), 1.0f, 1.0f},
        {"infinite position variance", INFINITY, 1.0f, 1.0f}, {"infinite rotation variance", 1.0f, INFINITY, 1.0f},
        {"zero information scale", 1.0f, 1.0f, 0.0f},         {"negative information scale", 1.0f, 1.0f, -1.0f}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        slam::LinkWeights w{};
        for (int i = 0; i < 3; ++i) {
            w[std::size_t(i * 4)] = c.rotationDiagonal;
            w[std::size_t(9 + i * 4)] = c.positionDiagonal;
        }
        std::array<float, 36> u{};
        u.fill(7.0f);
        EXPECT_FALSE(slam::sqrtInformationFromLinkWeights(w, 1.0f, 1.0f, c.scale, u));
        EXPECT_EQ(u[0], 7.0f) << "left untouched";
    }
}

TEST(ProblemWeights, TangentBasisCompletesTheDirection) {
    for (const Eigen::Vector3f &d :
         {Eigen::Vector3f(0, 0, 1), Eigen::Vector3f(1, 0, 0), Eigen::Vector3f(0.3f, -0.8f, 0.52f).normalized()}) {
        const std::array<float, 6> b = slam::tangentBasis(d);
        const Eigen::Vector3f t1(b[0], b[1], b[2]), t2(b[3], b[4], b[5]);
        EXPECT_NEAR(t1.norm(), 1.0f, 1e-6f);
        EXPECT_NEAR(t2.norm(), 1.0f, 1e-6f);
        EXPECT_NEAR(t1.dot(d), 0.0f, 1e-6f);
        EXPECT_NEAR(t2.dot(d), 0.0f, 1e-6f);
        EXPECT_NEAR(t1.cross(t2).dot(d), 1.0f, 1e-6f);
    }
}

TEST(ProblemWeights, OpticalAxisTurnsOntoTheObservedRay) {
    for (const Eigen::Vector2d &n : {Eigen::Vector2d(0.3, -0.2), Eigen::Vector2d(-1.5, 0.7), Eigen::Vector2d(0, 0)}) {
        const Eigen::Matrix3d r = slam::opticalAxisToRay(n);
        const Eigen::Vector3d ray = Eigen::Vector3d(n.x(), n.y(), 1).normalized();
        EXPECT_LT((r * Eigen::Vector3d::UnitZ() - ray).norm(), 1e-12);
        EXPECT_LT((r.transpose() * r - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    }
}

// The second camera's extrinsic, free, on a stereo scene whose held key frames
// sit at their true poses. Started true it stays; started 2 cm / 1 degree off
// it comes back in one solve. With one key frame held only the baseline
// carries the scale, and a camera whose views were all rejected has no term:
// neither may move the camera.
struct ExtrinsicCase {
    const char *name;
    bool translation;
    bool perturbed;
    std::vector<int> heldKeyFrames;
    bool secondCameraObserved;
};

class FreeExtrinsicTest : public ::testing::TestWithParam<std::tuple<int, ExtrinsicCase>> {};

double degreesBetween(const util::SE3d &a, const util::SE3d &b) {
    return Eigen::AngleAxisd(a.rotation() * b.rotation().inverse()).angle() * 180.0 / M_PI;
}

double centreDistance(const util::SE3d &a, const util::SE3d &b) {
    return (a.inverse().translation() - b.inverse().translation()).norm();
}

TEST_P(FreeExtrinsicTest, TheFreeCameraStaysAtOrReturnsToItsTrueExtrinsic) {
    const auto &[adapter, c] = GetParam();
    // 0.5 px of noise at a focal length of 500 px.
    StereoScene scene(10, 200, 0.5 / 500, 5);
    if (!c.secondCameraObserved) {
        for (const slam::KeyFrame &k : scene.map->keyFrames()) {
            for (slam::Observation &o : scene.map->keyFrameObservations(k.id)) o.measurements.resize(1);
        }
    }
    const util::SE3d truth = scene.map->camera(1).pose;
    util::SE3d start = truth;
    if (c.perturbed) {
        // Turned about the body's origin, so a rotation alone keeps the centre.
        start =
            poseAt({c.translation ? 0.02 : 0.0, 0, 0}, Eigen::Vector3d(1, 1, 0).normalized() * (M_PI / 180.0)) * truth;
    }
    scene.map->camera(1).pose = start;
    odometry::Parameters parameters = visualOnlyParameters();
    parameters.slam.mapOptimizerIterations = 10;
    parameters.slam.optimizeCameraTranslation = c.translation;
    parameters.slam.optimizeCameraRotation = true;
    auto optimizer = slam::MapOptimizer::build(parameters, adapter);
    // The scene perturbs every key frame but the first: the held ones go back.
    for (int id : c.heldKeyFrames) scene.map->keyFrame(id, false).pose = scene.truePoses[std::size_t(id - 1)];
    slam::MapSlice slice = wholeMap(*scene.map, c.heldKeyFrames);
    slice.fixed.erase(camera(1));
    EXPECT_EQ(optimizer->optimize(*scene.map, slice), 0);
    const util::SE3d found = scene.map->camera(1).pose;
    if (!c.secondCameraObserved) {
        EXPECT_LT(degreesBetween(found, start), 1e-6);
        EXPECT_LT(centreDistance(found, start), 1e-9);
        return;
    }
    EXPECT_LT(degreesBetween(found, truth), 0.05);
    EXPECT_LT(centreDistance(found, truth), 0.002);
    EXPECT_LT(scene.largestPositionError(), 0.01);
}

const ExtrinsicCase EXTRINSIC_CASES[] = {
    {"TranslationAndRotationTrue", true, false, {1, 10}, true},
    {"TranslationAndRotationPerturbed", true, true, {1, 10}, true},
    {"RotationTrue", false, false, {1, 10}, true},
    {"RotationPerturbed", false, true, {1, 10}, true},
    {"ScaleCarriedByTheBaseline", true, false, {1}, true},
    {"SecondCameraUnobserved", true, true, {1, 10}, false},
};

INSTANTIATE_TEST_SUITE_P(BothAdapters, FreeExtrinsicTest,
                         ::testing::Combine(::testing::Values(2, 1), ::testing::ValuesIn(EXTRINSIC_CASES)),
                         [](const auto &info) {
                             return std::string(std::get<1>(info.param).name) +
                                    (std::get<0>(info.param) == 2 ? "OwnSolver" : "Ceres");
                         });

} // namespace
