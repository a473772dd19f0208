// The sample-consensus driver, its samplers and cost measures, on a toy
// estimator whose answers are known, and on the pose estimators with outliers.

#include "tracker/consensus/absolute_pose.h"
#include "tracker/consensus/relative_pose.h"
#include "tracker/consensus/sample_consensus_estimator.h"
#include "tracker/consensus/synthetic_scene.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using consensus::SampleConsensusOptions;
using consensus::SampleConsensusSummary;
using testing::ElementsAre;
using testing::ElementsAreArray;

// Fits a value to data: every datum of a sample proposes itself, plus the
// configured offsets; the error is the distance to the model.
class ValueEstimator : public consensus::Estimator<double, double> {
public:
    // By default a sample yields one candidate, its first datum. With `fail` set every sample is
    // refused, which lets a test run the driver without any candidate.
    explicit ValueEstimator(std::vector<double> offsets = {0}, bool fail = false)
        : offsets(std::move(offsets)), fail(fail) {}
    // The model needs only one datum, but a size of 2 makes the inlier ratio enter the confidence
    // and the iteration bound squared.
    double minimalSampleSize() const override { return 2; }
    bool estimateFromSample(const std::vector<double> &sample, std::vector<double> *models) const override {
        if (fail) return false;
        // Candidates are appended in the order of the offsets: {0.0, 0.2} on a sample starting
        // with 3 proposes 3.0 first and 3.2 second. The tie test below depends on this order.
        for (double offset : offsets) models->push_back(sample[0] + offset);
        return true;
    }
    double datumError(const double &datum, const double &model) const override { return std::abs(datum - model); }

private:
    std::vector<double> offsets;
    bool fail;
};

// Each call makes a newly seeded generator, so a test draws the same samples on every run. Tests
// change the returned copy before they build a driver from it.
SampleConsensusOptions toyOptions() {
    SampleConsensusOptions options;
    options.rng = std::make_shared<consensus::RandomNumberGenerator>(4649);
    options.errorThreshold = 0.5;
    return options;
}

// One row of the table: the inputs of iterationBound and the count it must return.
struct BoundCase {
    double ratio, sampleSize, failureProbability;
    int minIterations, maxIterations;
    bool extraDatum;
    int expected;
};

// Before clamping, the bound is log(failureProbability) / log(1 - ratio^sampleSize), cut down to a
// whole number. The last row shows that it is cut and not rounded: 0.2^2 = 0.04 and log(0.5) /
// log(0.96) = 16.98, yet 16 is expected. The extra datum raises the exponent by one: log(0.01) /
// log(1 - 0.0625) = 71.36 gives 71.
TEST(IterationBound, FollowsTheSampleSizeAndInlierRatio) {
    const BoundCase cases[] = {
        {0.5, 3, 0.01, 100, 1000, false, 100}, // 34.49 raised to the minimum
        {0.5, 3, 0.01, 0, 1000, false, 34},    {0.5, 3, 0.01, 0, 1000, true, 71}, // one datum more: 0.5^4
        {0.5, 3, 0.01, 0, 20, false, 20},      {1.0, 3, 0.01, 7, 1000, false, 7}, // everything fits: the minimum
        {0.0, 3, 0.01, 0, 1000, false, 1000}, // nothing fits: the maximum
        {0.2, 2, 0.5, 0, 1000, false, 16},
    };
    for (const BoundCase &c : cases) {
        SampleConsensusOptions options;
        options.minIterations = c.minIterations;
        options.maxIterations = c.maxIterations;
        options.iterationBoundExtraDatum = c.extraDatum;
        // The function takes the logarithm of the failure probability, so the table's plain value
        // is converted here.
        EXPECT_EQ(consensus::iterationBound(options, c.sampleSize, c.ratio, std::log(c.failureProbability)), c.expected)
            << "ratio " << c.ratio << " extra " << c.extraDatum;
    }
}

// InlierSupport costs one per datum that is not an inlier: 0.5, 0.7 and NaN make 3. The residual
// 0.5 is not below a threshold of 0.5, and a comparison with NaN is false, so neither index 1 nor
// index 3 may appear among the inliers.
TEST(QualityMeasurement, CountsStrictlyBelowThresholdAndNeverNaN) {
    const std::vector<double> residuals = {0.1, 0.5, 0.7, std::nan(""), 0.0, 0.49};
    std::vector<int> inliers;
    EXPECT_EQ(consensus::InlierSupport(0.5).cost(residuals, &inliers), 3);
    EXPECT_THAT(inliers, ElementsAre(0, 4, 5));
    // Emptied so that the second check sees only the indices reported by the other measure.
    inliers.clear();
    // Inliers add their residual, outliers (NaN included) the threshold.
    EXPECT_DOUBLE_EQ(consensus::MLEQualityMeasurement(0.5).cost(residuals, &inliers), 0.1 + 0.5 + 0.5 + 0.5 + 0 + 0.49);
    EXPECT_THAT(inliers, ElementsAre(0, 4, 5));
}

// Sizes 0 and 2 lie below the sample size of 3, and 3 is the smallest that must be accepted. The
// driver's own refusal of short data is checked separately below.
TEST(Samplers, RefuseFewerDataThanTheSampleSize) {
    auto rng = std::make_shared<consensus::RandomNumberGenerator>(1);
    consensus::RandomSampler random(rng, 3);
    consensus::ProsacSampler prosac(rng, 3);
    consensus::ExhaustiveSampler exhaustive(rng, 3);
    for (consensus::Sampler *sampler : std::vector<consensus::Sampler *>{&random, &prosac, &exhaustive}) {
        EXPECT_FALSE(sampler->initialize(0));
        EXPECT_FALSE(sampler->initialize(2));
        EXPECT_TRUE(sampler->initialize(3));
    }
}

TEST(Samplers, RandomSamplesAreDistinctInRangeAndReproducible) {
    // Each call builds its own generator from seed 99, so the two calls compared at the end start
    // from the same state. With one generator shared by both, the second call would continue where
    // the first stopped and give other samples.
    const auto draw = [] {
        consensus::RandomSampler sampler(std::make_shared<consensus::RandomNumberGenerator>(99), 5);
        EXPECT_TRUE(sampler.initialize(8));
        std::vector<int> all;
        for (int i = 0; i < 50; ++i) {
            std::vector<int> indices;
            EXPECT_TRUE(sampler.sample(&indices));
            // A set drops duplicates, so a size of 5 proves that no index was drawn twice within
            // the sample.
            EXPECT_EQ(std::set<int>(indices.begin(), indices.end()).size(), 5u);
            for (int index : indices) EXPECT_TRUE(index >= 0 && index < 8);
            all.insert(all.end(), indices.begin(), indices.end());
        }
        return all;
    };
    EXPECT_EQ(draw(), draw());
}

// Sorted copy, for comparing samples whose order is random.
std::vector<int> sorted(std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The data count as ranked best first. The first sample is made of the three best; after that each
// sample holds the newest member of the pool in last place and fills the other places from the
// better ranked data.
TEST(Samplers, ProsacGrowsThePoolOnSchedule) {
    auto rng = std::make_shared<consensus::RandomNumberGenerator>(3);
    consensus::ProsacSampler four(rng, 3);
    ASSERT_TRUE(four.initialize(4));
    std::vector<int> sample;
    ASSERT_TRUE(four.sample(&sample));
    EXPECT_THAT(sorted(sample), ElementsAre(0, 1, 2));
    // With four data the pool is complete from the second sample on, so index 3 must come last in
    // every one of these draws.
    for (int k = 2; k < 200; ++k) {
        sample.clear();
        ASSERT_TRUE(four.sample(&sample));
        ASSERT_EQ(sample.back(), 3) << "sample " << k;
        ASSERT_EQ(std::set<int>(sample.begin(), sample.end()).size(), 3u);
    }

    // N = 10: the pool holds the 4 best from sample 2 to 501, then 5.
    consensus::ProsacSampler ten(rng, 3);
    ASSERT_TRUE(ten.initialize(10));
    for (int k = 1; k <= 502; ++k) {
        sample.clear();
        ASSERT_TRUE(ten.sample(&sample));
        // k counts samples from 1. The pool's newest index is 2 for the first sample, 3 for
        // samples 2 to 501 and 4 for sample 502, the first one drawn from five data.
        const int expectedLast = k == 1 ? 2 : k <= 501 ? 3 : 4;
        ASSERT_EQ(sample.back(), expectedLast) << "sample " << k;
        // No index may lie beyond the newest pool member; otherwise a lower ranked datum would
        // have been used before its turn.
        ASSERT_LT(*std::max_element(sample.begin(), sample.end()), expectedLast + 1);
    }
    // A new estimate starts the schedule again from the best data.
    ASSERT_TRUE(ten.initialize(10));
    // After 502 draws the pool held five data, so getting 0, 1 and 2 again shows that initialize()
    // reset the schedule.
    sample.clear();
    ASSERT_TRUE(ten.sample(&sample));
    EXPECT_THAT(sorted(sample), ElementsAre(0, 1, 2));
}

// Draws `count` samples in sequence, each into an empty vector. The sampler is taken by reference
// and moves on, so a call whose result is dropped still advances its position.
std::vector<std::vector<int>> drawSamples(consensus::Sampler &sampler, int count) {
    std::vector<std::vector<int>> samples;
    for (int i = 0; i < count; ++i) {
        std::vector<int> indices;
        EXPECT_TRUE(sampler.sample(&indices));
        samples.push_back(indices);
    }
    return samples;
}

// Samples come in lexicographic order and wrap round: four data have six pairs, so the seventh
// draw is (0, 1) again. No generator is needed, as nothing is random, hence the null pointer.
TEST(Samplers, ExhaustiveEnumeratesPairsAndKeepsItsPosition) {
    consensus::ExhaustiveSampler pairs(nullptr, 2);
    ASSERT_TRUE(pairs.initialize(4));
    using V = std::vector<int>;
    EXPECT_THAT(drawSamples(pairs, 7), ElementsAre(V{0, 1}, V{0, 2}, V{0, 3}, V{1, 2}, V{1, 3}, V{2, 3}, V{0, 1}));
    // The next estimate continues where this one stopped ...
    ASSERT_TRUE(pairs.initialize(4));
    EXPECT_THAT(drawSamples(pairs, 1), ElementsAre(V{0, 2}));
    // ... unless that position lies outside the new data.
    drawSamples(pairs, 3); // now at (1, 3)
    // With three data the largest index is 2, so the old position, which holds index 3, cannot be
    // continued and the enumeration starts again at (0, 1). The fourth draw wraps because three
    // data have only three pairs.
    ASSERT_TRUE(pairs.initialize(3));
    EXPECT_THAT(drawSamples(pairs, 4), ElementsAre(V{0, 1}, V{0, 2}, V{1, 2}, V{0, 1}));

    consensus::ExhaustiveSampler triples(nullptr, 3);
    ASSERT_TRUE(triples.initialize(4));
    // Four data have four triples, so the fifth draw is the first triple again.
    EXPECT_THAT(drawSamples(triples, 5), ElementsAre(V{0, 1, 2}, V{0, 1, 3}, V{0, 2, 3}, V{1, 2, 3}, V{0, 1, 2}));
}

// The parameter is the sampling variant. GoogleTest registers the parameterised tests under the
// instantiation prefix, as Variants/Driver, so the plain TEST(Driver, ...) cases below form a
// suite of their own.
class Driver : public testing::TestWithParam<consensus::SampleConsensusType> {};

TEST_P(Driver, FindsTheValueAndItsInliers) {
    const SampleConsensusOptions options = toyOptions();
    const ValueEstimator estimator;
    auto driver = consensus::initializeSampleConsensus(GetParam(), options, estimator);
    // Ranked best first, as progressive sampling expects.
    const std::vector<double> data = {1.0, 1.1, 0.9, 1.2, 7.0, 1.05, -3.0, 0.95, 12.0, 1.0};
    double model = 0;
    SampleConsensusSummary summary;
    ASSERT_TRUE(driver->estimate(data, &model, &summary));
    // Each of the seven values near 1 has the other six within 0.5, so whichever is proposed
    // explains the same data. The model may therefore be any of them; 1.2 is the farthest from 1,
    // hence the tolerance of 0.21.
    EXPECT_NEAR(model, 1.0, 0.21);
    EXPECT_THAT(summary.inliers, ElementsAre(0, 1, 2, 3, 5, 7, 9));
    EXPECT_EQ(summary.numInputData, 10);
    EXPECT_EQ(summary.numIterations, 100); // the bound for 70 % is below the minimum
    // Seven of ten data fit, so a sample of two is all inliers with probability 0.7 * 0.7 = 0.49.
    // The confidence is the chance that at least one of the 100 samples was such a sample.
    EXPECT_DOUBLE_EQ(summary.confidence, 1 - std::pow(1 - 0.7 * 0.7, 100));
}

INSTANTIATE_TEST_SUITE_P(Variants, Driver,
                         testing::Values(consensus::RANSAC, consensus::PROSAC, consensus::EXHAUSTIVE));

// One datum cannot fill a sample of two. The odd starting values show what a refused call leaves
// alone: the model and the iteration count keep theirs, while the inlier list is emptied all the
// same.
TEST(Driver, FewerDataThanASampleFailsWithoutTouchingTheResults) {
    const SampleConsensusOptions options = toyOptions();
    const ValueEstimator estimator;
    auto driver = consensus::initializeSampleConsensus(consensus::RANSAC, options, estimator);
    double model = 42;
    SampleConsensusSummary summary;
    summary.inliers = {5};
    summary.numIterations = -7;
    EXPECT_FALSE(driver->estimate({1.0}, &model, &summary));
    EXPECT_TRUE(summary.inliers.empty());
    EXPECT_EQ(summary.numIterations, -7);
    EXPECT_EQ(model, 42);
}

// When no sample yields a candidate, the model passed in is scored instead and the call still
// succeeds. Here it is 5, and only 5 and 5.2 lie within 0.5 of it, so the inliers are indices 1
// and 2.
TEST(Driver, WithoutCandidatesScoresTheEntryModel) {
    SampleConsensusOptions options = toyOptions();
    options.maxIterations = 30;
    const ValueEstimator failing({0}, true);
    auto driver = consensus::initializeSampleConsensus(consensus::RANSAC, options, failing);
    double model = 5;
    SampleConsensusSummary summary;
    ASSERT_TRUE(driver->estimate({1, 5, 5.2, 9}, &model, &summary));
    EXPECT_EQ(model, 5);
    EXPECT_EQ(summary.numIterations, 30); // failed samples count
    EXPECT_THAT(summary.inliers, ElementsAre(1, 2));

    // A budget of zero leaves the loop without a single sample, although this estimator could
    // propose candidates. `model` still holds 5 from the run above, so the inliers stay the same,
    // and the confidence is 1 - x^0 = 0.
    options.maxIterations = 0;
    const ValueEstimator estimator;
    auto idle = consensus::initializeSampleConsensus(consensus::RANSAC, options, estimator);
    ASSERT_TRUE(idle->estimate({1, 5, 5.2, 9}, &model, &summary));
    EXPECT_EQ(summary.numIterations, 0);
    EXPECT_EQ(summary.confidence, 0);
    EXPECT_THAT(summary.inliers, ElementsAre(1, 2));
}

// The single sample proposes 3.0 and then 3.2. Both are within 0.5 of all four data and so cost 0
// when inliers are counted. A comparison that accepted equal costs would end with 3.2.
TEST(Driver, AnEqualCostNeverReplacesTheEarlierCandidate) {
    SampleConsensusOptions options = toyOptions();
    options.maxIterations = 1;
    options.minIterations = 0;
    const ValueEstimator twoCandidates({0.0, 0.2});
    auto driver = consensus::initializeSampleConsensus(consensus::RANSAC, options, twoCandidates);
    double model = 0;
    SampleConsensusSummary summary;
    ASSERT_TRUE(driver->estimate({3, 3, 3, 3}, &model, &summary));
    EXPECT_EQ(model, 3.0);
}

// With the minimum at 0, the iteration count shows the budget itself: 50 unless a candidate has
// shortened it.
TEST(Driver, OnlyCandidatesWithEnoughInliersShortenTheBudget) {
    SampleConsensusOptions options = toyOptions();
    options.minIterations = 0;
    options.maxIterations = 50;
    options.failureProbability = 0.5;
    const ValueEstimator estimator;
    auto driver = consensus::initializeSampleConsensus(consensus::RANSAC, options, estimator);
    double model = 0;
    SampleConsensusSummary summary;
    // Each candidate explains one datum of ten: below the sample size of 2.
    ASSERT_TRUE(driver->estimate({0, 10, 20, 30, 40, 50, 60, 70, 80, 90}, &model, &summary));
    EXPECT_EQ(summary.numIterations, 50);
    // Two of ten: the bound for a ratio of 0.2 takes over.
    ASSERT_TRUE(driver->estimate({0, 0, 20, 20, 40, 40, 60, 60, 80, 80}, &model, &summary));
    // Every datum has one twin, so any candidate explains exactly two of the ten and the bound is
    // the same whichever is drawn: log(0.5) / log(1 - 0.04) = 16.98, cut to 16, as in the last row
    // of the bound table.
    EXPECT_EQ(summary.numIterations, 16);
}

// Counts its error evaluations; `signedErrors` makes errors below the model
// negative (and says so by not promising non-negative ones).
class CountingEstimator : public ValueEstimator {
public:
    explicit CountingEstimator(bool signedErrors) : signedErrors(signedErrors) {}
    double datumError(const double &datum, const double &model) const override {
        ++evaluations;
        return signedErrors ? datum - model : std::abs(datum - model);
    }
    // This promise is what permits the driver to stop early: a running sum of non-negative terms
    // cannot fall again.
    bool errorsNeverNegative() const override { return !signedErrors; }
    // Mutable because datumError() is const; the test reads it once the driver has finished.
    mutable long evaluations = 0;

private:
    bool signedErrors;
};

// A candidate whose running cost already reaches the best one is dropped
// unscored: the answer is that of full scoring, with fewer evaluations, and
// never when an error can be negative (a later term could still win).
TEST(Driver, StopsScoringLosingCandidatesOnlyWhenErrorsCannotBeNegative) {
    // Eight values lie near 1 and four are far off, so the best cost by inlier count is 4. A
    // candidate of 30 misses the first four data and, taken in order, has already reached that
    // cost by the fourth of twelve.
    const std::vector<double> data = {1.0, 1.1, 0.9, 1.2, 7.0, 1.05, -3.0, 0.95, 12.0, 1.0, 1.02, 30.0};
    for (const bool signedErrors : {false, true}) {
        for (const bool mle : {false, true}) {
            // Generator, estimator and driver are all made anew in each run, so both runs draw the
            // same samples and the count starts at zero. The number of evaluations goes out
            // through the reference, because it is the one result that is allowed to differ.
            const auto run = [&](bool stop, long &evaluations) {
                SampleConsensusOptions options = toyOptions();
                options.useMle = mle;
                options.stopLosingCandidates = stop;
                const CountingEstimator estimator(signedErrors);
                auto driver = consensus::initializeSampleConsensus(consensus::RANSAC, options, estimator);
                double model = 0;
                SampleConsensusSummary summary;
                EXPECT_TRUE(driver->estimate(data, &model, &summary));
                evaluations = estimator.evaluations;
                return std::make_tuple(model, summary.inliers, summary.numIterations);
            };
            long stopped = 0, full = 0;
            // Both runs finish inside this comparison, so `stopped` and `full` are filled in only
            // after it and must be read below it.
            EXPECT_EQ(run(true, stopped), run(false, full)) << signedErrors << mle;
            // With signed errors the option must have no effect, so the counts agree exactly;
            // otherwise dropping losers has to save at least one evaluation.
            if (signedErrors)
                EXPECT_EQ(stopped, full) << mle;
            else
                EXPECT_LT(stopped, full) << mle;
        }
    }
}

// The half-open interval [begin, end), so range(30, 100) has 70 indices. `end` must not be below
// `begin`, since the difference becomes the vector's size.
std::vector<int> range(int begin, int end) {
    std::vector<int> v(end - begin);
    std::iota(v.begin(), v.end(), begin);
    return v;
}

// Without noise the clean matches fit the true pose up to rounding, while corruptAbsolute()
// redraws until the error is at least 1e-2, far above the threshold of 1e-6. The expected inliers
// can therefore be an exact list.
TEST(PoseRansac, AbsolutePoseInliersAreTheCleanMatches) {
    test_scene::Random random(5);
    for (const auto type : {consensus::RANSAC, consensus::PROSAC}) {
        auto scene = test_scene::makeAbsoluteScene(random, 100, 0);
        // Outliers first for RANSAC; last (worst ranked) for PROSAC.
        if (type == consensus::PROSAC) std::reverse(scene.matches.begin(), scene.matches.end());
        // Always alters the first 30 matches. For PROSAC the list is reversed before and after,
        // which moves them to indices 70 to 99 and leaves 0 to 69 clean.
        test_scene::corruptAbsolute(random, 30, &scene);
        if (type == consensus::PROSAC) std::reverse(scene.matches.begin(), scene.matches.end());
        SampleConsensusOptions options;
        options.rng = std::make_shared<consensus::RandomNumberGenerator>(4649);
        options.errorThreshold = 1e-6;
        auto estimator = consensus::ReusableCalibratedAbsolutePoseEstimator::build(options, type);
        consensus::CalibratedAbsolutePose pose;
        SampleConsensusSummary summary;
        ASSERT_TRUE(estimator->estimate(scene.matches, &pose, &summary));
        EXPECT_EQ(summary.inliers, type == consensus::PROSAC ? range(0, 70) : range(30, 100)) << type;
    }
}

// The same separation as for the absolute pose: clean matches have only rounding errors, and
// corrupted ones have an error of at least 1e-3 against a threshold of 1e-8.
TEST(PoseRansac, RelativePoseInliersAreTheCleanMatches) {
    test_scene::Random random(6);
    auto scene = test_scene::makeRelativeScene(random, 100, 0);
    test_scene::corruptRelative(random, 30, &scene);
    SampleConsensusOptions options;
    options.rng = std::make_shared<consensus::RandomNumberGenerator>(4649);
    options.errorThreshold = 1e-8;
    consensus::RelativePose pose;
    SampleConsensusSummary summary;
    ASSERT_TRUE(consensus::runRelativePoseRansac(options, consensus::RANSAC, scene.matches, &pose, &summary));
    EXPECT_EQ(summary.inliers, range(30, 100));
}

// The tracker keeps one relative-pose estimator for every frame: from call to
// call, over scenes of other sizes, it must answer what fresh runs answer
// from the same generator state. (Seeded handles share the thread's engine:
// each series starts from its own seeding.)
TEST(PoseRansac, ReusedRelativePoseEstimatorAnswersAsFreshRuns) {
    test_scene::Random random(8);
    // The sizes go down and up again, so anything kept from a large scene meets a smaller one
    // next, and the other way round.
    std::vector<test_scene::RelativeScene> scenes;
    for (const auto &[size, corrupted] :
         std::vector<std::pair<int, int>>{{60, 20}, {12, 3}, {100, 30}, {5, 0}, {40, 10}}) {
        scenes.push_back(test_scene::makeRelativeScene(random, size, 0));
        test_scene::corruptRelative(random, corrupted, &scenes.back());
    }
    struct Answer {
        std::vector<int> inliers;
        int iterations;
        Eigen::Matrix3d essentialMatrix;
    };
    // Runs all scenes in order, either through one kept estimator or through a one-shot call for
    // each scene. The generator is seeded once per series and not per scene, so a scene that
    // consumed a different number of draws would also upset the scenes after it.
    const auto series = [&](bool reuse) {
        SampleConsensusOptions options;
        options.rng = std::make_shared<consensus::RandomNumberGenerator>(4649);
        options.errorThreshold = 1e-8;
        options.maxIterations = 60;
        // Built in both series, even where it is not used, so that the steps before the first
        // scene are the same.
        auto reused = consensus::ReusableRelativePoseEstimator::build(options, consensus::RANSAC);
        SampleConsensusSummary kept;
        std::vector<Answer> answers;
        for (const auto &scene : scenes) {
            consensus::RelativePose pose;
            SampleConsensusSummary fresh;
            // The reused series also keeps its summary, so inliers left over from an earlier scene
            // would show up as a difference.
            SampleConsensusSummary &summary = reuse ? kept : fresh;
            const bool ran =
                reuse ? reused->estimate(scene.matches, &pose, &summary)
                      : consensus::runRelativePoseRansac(options, consensus::RANSAC, scene.matches, &pose, &summary);
            EXPECT_TRUE(ran);
            // Copied at once, because the kept summary is overwritten by the next scene.
            answers.push_back({summary.inliers, summary.numIterations, pose.essentialMatrix});
        }
        return answers;
    };
    // The first series is complete before the second begins and seeds again; interleaving them
    // would mix their draws from the shared engine.
    const std::vector<Answer> reused = series(true), fresh = series(false);
    for (std::size_t k = 0; k < scenes.size(); ++k) {
        EXPECT_EQ(reused[k].inliers, fresh[k].inliers) << k;
        EXPECT_EQ(reused[k].iterations, fresh[k].iterations) << k;
        // An exact comparison without tolerance, as the same draws must lead to the same
        // arithmetic.
        EXPECT_EQ(reused[k].essentialMatrix, fresh[k].essentialMatrix) << k;
    }
}

// The pose estimators promise non-negative errors: stopping losing candidates
// early must leave every answer as full scoring gives it, to the bit.
TEST(PoseRansac, StoppingLosingCandidatesKeepsEveryAnswer) {
    test_scene::Random random(9);
    auto absolute = test_scene::makeAbsoluteScene(random, 80, 0.5);
    test_scene::corruptAbsolute(random, 25, &absolute);
    auto relative = test_scene::makeRelativeScene(random, 80, 0.5);
    test_scene::corruptRelative(random, 25, &relative);
    for (const bool mle : {false, true}) {
        // Every call seeds a new generator, so the two runs of each comparison see the same
        // samples and differ only in `stop`. The noise of half a pixel gives clean matches real,
        // unequal errors to sum up.
        const auto options = [&](bool stop, double threshold) {
            SampleConsensusOptions o;
            o.rng = std::make_shared<consensus::RandomNumberGenerator>(4649);
            o.errorThreshold = threshold;
            o.maxIterations = 120;
            o.minIterations = 50;
            o.useMle = mle;
            o.stopLosingCandidates = stop;
            return o;
        };
        const auto absoluteRun = [&](bool stop) {
            const SampleConsensusOptions o = options(stop, 1e-5);
            auto estimator = consensus::ReusableCalibratedAbsolutePoseEstimator::build(o, consensus::RANSAC);
            consensus::CalibratedAbsolutePose pose;
            // Both runs need the same entry model, since the driver can score it and its
            // coefficients are compared exactly at the end.
            pose.rotation.setZero();
            pose.position.setZero();
            SampleConsensusSummary summary;
            EXPECT_TRUE(estimator->estimate(absolute.matches, &pose, &summary));
            return std::make_tuple(summary.inliers, summary.numIterations, Eigen::Matrix3d(pose.rotation),
                                   Eigen::Vector3d(pose.position));
        };
        const auto relativeRun = [&](bool stop) {
            const SampleConsensusOptions o = options(stop, 1e-7);
            consensus::RelativePose pose;
            SampleConsensusSummary summary;
            EXPECT_TRUE(consensus::runRelativePoseRansac(o, consensus::RANSAC, relative.matches, &pose, &summary));
            return std::make_tuple(summary.inliers, summary.numIterations, Eigen::Matrix3d(pose.essentialMatrix));
        };
        EXPECT_TRUE(absoluteRun(true) == absoluteRun(false)) << mle;
        EXPECT_TRUE(relativeRun(true) == relativeRun(false)) << mle;
        // Guards against two runs that agree only because both found nothing: 80 - 25 = 55 matches
        // are clean, and noise may push a few of them over the threshold.
        EXPECT_GE(std::get<0>(absoluteRun(true)).size(), 50u) << mle;
    }
}

} // namespace

namespace {

// A NaN error is not below the threshold, and neither is an infinite one, so matches 0 and 1 must
// drop out while 2 to 39 remain. Samples that include them must not end the run or win it.
TEST(PoseRansac, NonFiniteMatchesAreOutliersNotFailures) {
    test_scene::Random random(7);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    SampleConsensusOptions options;
    options.rng = std::make_shared<consensus::RandomNumberGenerator>(4649);
    options.maxIterations = 200;

    auto absolute = test_scene::makeAbsoluteScene(random, 40, 0);
    absolute.matches[0].feature.x() = nan;
    absolute.matches[1].worldPoint.z() = std::numeric_limits<double>::infinity();
    // Set before the estimator is built from these options. The relative pose below needs a
    // threshold of its own, which is set only after this estimate is done.
    options.errorThreshold = 1e-6;
    auto estimator = consensus::ReusableCalibratedAbsolutePoseEstimator::build(options, consensus::RANSAC);
    consensus::CalibratedAbsolutePose pose;
    SampleConsensusSummary summary;
    ASSERT_TRUE(estimator->estimate(absolute.matches, &pose, &summary));
    EXPECT_EQ(summary.inliers, range(2, 40));

    auto relative = test_scene::makeRelativeScene(random, 40, 0);
    relative.matches[0].point1.y() = nan;
    relative.matches[1].point2.x() = -std::numeric_limits<double>::infinity();
    options.errorThreshold = 1e-8;
    consensus::RelativePose relativePose;
    ASSERT_TRUE(
        consensus::runRelativePoseRansac(options, consensus::RANSAC, relative.matches, &relativePose, &summary));
    EXPECT_EQ(summary.inliers, range(2, 40));
}

} // namespace
