// Every pose solver against ground truth on synthetic scenes: exact data must
// give the true pose to rounding, 1 px noise a pose within a stated tolerance.

#include "tracker/consensus/absolute_pose.h"
#include "tracker/consensus/least_squares_absolute_pose.h"
#include "tracker/consensus/relative_pose.h"
#include "tracker/consensus/synthetic_scene.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using test_scene::directionAngle;
using test_scene::rotationAngle;

// Rotation error (rad) and translation error (rad of direction, or metres)
// of the candidate nearest the truth.
struct PoseError {
    // Infinity lets the first finite candidate win in keepBest, and makes a solver that finds
    // nothing fail any tolerance.
    double rotation = std::numeric_limits<double>::infinity();
    double translation = std::numeric_limits<double>::infinity();
    int candidates = 0;
};

void keepBest(PoseError *best, double rotation, double translation) {
    // Counts rejected candidates as well, so zero means that the solver returned nothing.
    ++best->candidates;
    if (rotation + translation < best->rotation + best->translation) {
        best->rotation = rotation;
        best->translation = translation;
    }
}

PoseError threePointError(test_scene::Random &random, int count, double noise) {
    const auto scene = test_scene::makeAbsoluteScene(random, count, noise);
    // The solver takes exactly three correspondences, so count must be at least 3 and further
    // matches go unused.
    const Eigen::Vector2d features[3] = {scene.matches[0].feature, scene.matches[1].feature, scene.matches[2].feature};
    const Eigen::Vector3d points[3] = {scene.matches[0].worldPoint, scene.matches[1].worldPoint,
                                       scene.matches[2].worldPoint};
    std::vector<Eigen::Matrix3d> rotations;
    std::vector<Eigen::Vector3d> translations;
    PoseError best;
    // On failure the untouched error goes back, with zero candidates, which the test reports.
    if (!consensus::threePointAbsolutePose(features, points, &rotations, &translations)) return best;
    for (std::size_t i = 0; i < rotations.size(); ++i) {
        // The minimal solver can return several poses that fit three points; the test asks that
        // one of them is the true pose, not that the solver singles it out.
        keepBest(&best, rotationAngle(rotations[i], scene.pose.rotation),
                 (translations[i] - scene.pose.translation).norm());
    }
    return best;
}

PoseError absolutePoseRansacError(test_scene::Random &random, int count, double noise) {
    const auto scene = test_scene::makeAbsoluteScene(random, count, noise);
    consensus::SampleConsensusOptions options;
    // A fixed seed makes the sampling repeatable from run to run.
    options.rng = std::make_shared<consensus::RandomNumberGenerator>(4649);
    options.errorThreshold = 1e-4;
    auto estimator = consensus::ReusableCalibratedAbsolutePoseEstimator::build(options, consensus::RANSAC);
    consensus::CalibratedAbsolutePose pose;
    consensus::SampleConsensusSummary summary;
    PoseError best;
    if (!estimator->estimate(scene.matches, &pose, &summary)) return best;
    // The estimator reports the camera position in world coordinates, so it is compared with the
    // camera centre and not with the translation, as the other absolute solvers are. One pose
    // comes back, so it must itself be the right one.
    keepBest(&best, rotationAngle(pose.rotation, scene.pose.rotation), (pose.position - scene.pose.centre()).norm());
    return best;
}

PoseError leastSquaresError(test_scene::Random &random, int count, double noise) {
    const auto scene = test_scene::makeAbsoluteScene(random, count, noise);
    consensus::QuaternionList rotations;
    std::vector<Eigen::Vector3d> translations;
    // This solver's return value is not used here; if it finds nothing, the lists stay empty, the
    // loop does not run and the candidate count stays zero.
    consensus::solveAbsolutePose(scene.features(), scene.worldPoints(), Eigen::Vector4d(0.3, -0.7, 0.2, 0.9),
                                 &rotations, &translations);
    PoseError best;
    for (std::size_t i = 0; i < rotations.size(); ++i) {
        keepBest(&best, rotationAngle(rotations[i].toRotationMatrix(), scene.pose.rotation),
                 (translations[i] - scene.pose.translation).norm());
    }
    return best;
}

PoseError fivePointError(test_scene::Random &random, int count, double noise) {
    const auto scene = test_scene::makeRelativeScene(random, count, noise);
    std::vector<consensus::RelativePose> poses;
    PoseError best;
    // Takes the first five matches as the minimal sample, so count must be at least 5.
    const std::vector<consensus::FeatureCorrespondence> sample(scene.matches.begin(), scene.matches.begin() + 5);
    if (!consensus::relativePosesFromSample(sample, &poses)) return best;
    for (const auto &pose : poses) {
        // Two views fix the baseline only up to its length, so the position is judged by the angle
        // between directions.
        keepBest(&best, rotationAngle(pose.rotation, scene.rotation), directionAngle(pose.position, scene.position));
    }
    return best;
}

PoseError relativePoseRansacError(test_scene::Random &random, int count, double noise) {
    const auto scene = test_scene::makeRelativeScene(random, count, noise);
    consensus::SampleConsensusOptions options;
    options.rng = std::make_shared<consensus::RandomNumberGenerator>(4649);
    options.errorThreshold = 1e-5;
    consensus::RelativePose pose;
    consensus::SampleConsensusSummary summary;
    PoseError best;
    if (!consensus::runRelativePoseRansac(options, consensus::RANSAC, scene.matches, &pose, &summary)) return best;
    // RANSAC has already chosen among the candidates of its samples, so this single pose is
    // measured without a choice by ground truth.
    keepBest(&best, rotationAngle(pose.rotation, scene.rotation), directionAngle(pose.position, scene.position));
    return best;
}

struct RecoveryCase {
    std::string name;
    // Draws a scene with the given point count and pixel noise from the generator, solves it and
    // returns the error of the best candidate.
    std::function<PoseError(test_scene::Random &, int, double)> solve;
    int points;
    double noisePixels;
    double rotationTolerance; // radians
    double translationTolerance; // metres, or radians of the baseline direction
};

// Lets googletest print the case name in failure messages in place of the raw bytes of the struct.
std::ostream &operator<<(std::ostream &out, const RecoveryCase &c) { return out << c.name; }

// An empty fixture; it only ties the parameter type to the test below.
class PoseRecovery : public testing::TestWithParam<RecoveryCase> {};

TEST_P(PoseRecovery, FindsTheTruePoseInEveryScene) {
    const RecoveryCase &c = GetParam();
    // Created once per case and outside the loop: each call advances it, so the 20 scenes differ,
    // while every solver starts from the same seed.
    test_scene::Random random(17);
    for (int scene = 0; scene < 20; ++scene) {
        const PoseError error = c.solve(random, c.points, c.noisePixels);
        // Stops the case at once when no pose came back. The tolerance checks below do not stop
        // it, so one run lists every scene that misses.
        ASSERT_GT(error.candidates, 0) << "scene " << scene;
        EXPECT_LT(error.rotation, c.rotationTolerance) << "scene " << scene;
        EXPECT_LT(error.translation, c.translationTolerance) << "scene " << scene;
    }
}

// 1 px noise at 500 px focal length is 0.002 normalised; the tolerances
// below are a few times what that noise causes at these point counts.
INSTANTIATE_TEST_SUITE_P(
    Solvers, PoseRecovery,
    testing::Values(RecoveryCase{"threePointExact", threePointError, 3, 0, 1e-9, 1e-9},
                    RecoveryCase{"absolutePoseRansacExact", absolutePoseRansacError, 30, 0, 1e-9, 1e-9},
                    RecoveryCase{"absolutePoseRansacNoisy", absolutePoseRansacError, 100, 1, 0.03, 0.15},
                    RecoveryCase{"leastSquaresExactFour", leastSquaresError, 4, 0, 1e-9, 1e-9},
                    RecoveryCase{"leastSquaresExact", leastSquaresError, 20, 0, 1e-9, 1e-9},
                    RecoveryCase{"leastSquaresNoisy", leastSquaresError, 100, 1, 0.005, 0.03},
                    RecoveryCase{"fivePointExact", fivePointError, 5, 0, 1e-9, 1e-9},
                    RecoveryCase{"relativePoseRansacExact", relativePoseRansacError, 30, 0, 1e-9, 1e-9},
                    RecoveryCase{"relativePoseRansacNoisy", relativePoseRansacError, 100, 1, 0.05, 0.15}),
    [](const testing::TestParamInfo<RecoveryCase> &info) { return info.param.name; });

} // namespace
