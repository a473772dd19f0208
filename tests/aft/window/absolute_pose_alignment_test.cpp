// Absolute poses in the sliding-window back end: which key frame a sample
// attaches to and with what pose, and the map-to-absolute transform the
// aligner recovers from known ground truth.

#include "aft/window/absolute_pose_alignment.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// Roll is applied first, then yaw, so the vertical axis ends up tilted by exactly `roll`; with the
// default of zero the pose is a pure heading, the kind of transform the aligner can recover in
// full.
util::SE3d poseAt(const Eigen::Vector3d &position, double yaw, double roll = 0.0) {
    return util::SE3d::fromTranslationQuaternion(position,
                                                 Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
                                                                    Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX())));
}

// Key frame n at time n seconds, moving along x and turning.
std::unique_ptr<slam::Map> walkingMap(int count) {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    for (int id = 1; id <= count; ++id) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.time = id;
        // Key frame 3, for instance, sits at (6, 0.9, 0.15) with yaw 0.6 and roll 0.15. The
        // quadratic y keeps the positions off a straight line, and the changing rotation makes a
        // swapped order of pose products show up as a wrong position.
        keyFrame.pose = poseAt(Eigen::Vector3d(2.0 * id, 0.1 * id * id, 0.05 * id), 0.2 * id, 0.05 * id);
        // Both poses are equal, so the expected values hold whichever of the two the code under
        // test reads.
        keyFrame.odometryPose = keyFrame.pose;
    }
    return map;
}

// Everything else stays at its default. The checks on scaled covariances rely on that, since they
// assume the default standard deviations.
odometry::Parameters absolutePoseParameters() {
    odometry::Parameters parameters;
    parameters.slam.useAbsolutePosePrior = true;
    return parameters;
}

slam::FrameInput inputAt(double time, const util::SE3d &pose, bool withOrientation = true) {
    slam::FrameInput frame;
    slam::PoseSample sample;
    sample.time = time;
    sample.position = pose.translation();
    if (withOrientation) {
        const Eigen::Quaterniond &q = pose.rotation();
        // The sample stores w first, whereas Eigen's own coeffs() runs x, y, z, w; copying
        // coeffs() straight across would scramble the rotation.
        sample.orientation = Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
    }
    // The two factors differ from each other and from 1, so mixing up position and orientation, or
    // leaving out the scaling, changes the expected numbers.
    sample.positionCovariance = Eigen::Matrix3d::Identity() * 4.0;
    sample.orientationVariance = 9.0;
    frame.externalPoseSample = sample;
    return frame;
}

TEST(AbsolutePoseSamples, ASampleAtAKeyFrameTimeAttachesThereUnmoved) {
    std::unique_ptr<slam::Map> map = walkingMap(4);
    const util::SE3d absolute = poseAt(Eigen::Vector3d(10, 20, 30), 0.7, 0.1);
    aft::AbsolutePoseSamples samples;
    aft::addAbsolutePoseSample(*map, inputAt(3.0, absolute), samples, absolutePoseParameters());
    // Samples are keyed by key frame id. The assertion stops the test here if nothing was stored,
    // before at(3) is reached.
    ASSERT_EQ(samples.size(), 1u);
    const slam::AbsolutePoseSample &sample = samples.at(3);
    EXPECT_DOUBLE_EQ(sample.time, 3.0);
    EXPECT_TRUE(sample.position.isApprox(absolute.translation(), 1e-12));
    // The angular distance treats q and -q as the same rotation, which a comparison of
    // coefficients would not.
    EXPECT_LT(sample.orientation.angularDistance(absolute.rotation()), 1e-9);
    EXPECT_TRUE(sample.hasOrientation);
    // The input's covariances times the squared standard deviations (0.01).
    EXPECT_TRUE(sample.positionCovariance.isApprox(Eigen::Matrix3d::Identity() * 4e-4));
    EXPECT_TRUE(sample.orientationCovariance.isApprox(Eigen::Matrix3d::Identity() * 9e-4));
}

TEST(AbsolutePoseSamples, WithOrientationTheSampleIsCarriedToTheNextKeyFrame) {
    // The absolute frame is the map frame turned and shifted: a sample between
    // key frames 2 and 3 carried to key frame 3 must equal key frame 3's map
    // pose in the absolute frame.
    std::unique_ptr<slam::Map> map = walkingMap(4);
    const util::SE3d mapToAbsolute = poseAt(Eigen::Vector3d(5, -3, 1), 1.1);
    // All three times must attach to key frame 3. At 2.25 key frame 2 is nearer, so this tells the
    // next key frame apart from the closest one.
    for (double t : {2.25, 2.5, 2.9}) {
        double keyFrameTime = 0.0;
        int id = -1;
        util::SE3d motion;
        ASSERT_TRUE(aft::findKeyFrameAtTime(*map, t, keyFrameTime, id, &motion));
        ASSERT_EQ(id, 3);
        // The motion is the pose at t as seen from key frame 3, hence the product on the right.
        // The sample is mapToAbsolute * pose3 * motion, and undoing the motion on its right leaves
        // mapToAbsolute * pose3, the expected value below.
        const util::SE3d atT = map->keyFrame(3, false).pose * motion;
        aft::AbsolutePoseSamples samples;
        aft::addAbsolutePoseSample(*map, inputAt(t, mapToAbsolute * atT), samples, absolutePoseParameters());
        const util::SE3d expected = mapToAbsolute * map->keyFrame(3, false).pose;
        EXPECT_TRUE(samples.at(3).position.isApprox(expected.translation(), 1e-9)) << t;
        EXPECT_LT(samples.at(3).orientation.angularDistance(expected.rotation()), 1e-9) << t;
    }
    // Interpolation halfway: between the two key frames' positions.
    double keyFrameTime = 0.0;
    int id = -1;
    util::SE3d motion;
    ASSERT_TRUE(aft::findKeyFrameAtTime(*map, 2.5, keyFrameTime, id, &motion));
    // The midpoint of (4, 0.4, 0.1) and (6, 0.9, 0.15) is (5, 0.65, 0.125). The walk's own formula
    // would give y = 0.625 at 2.5 s, so this pins down straight-line interpolation between key
    // frames.
    const Eigen::Vector3d half =
        0.5 * (map->keyFrame(2, false).pose.translation() + map->keyFrame(3, false).pose.translation());
    EXPECT_TRUE((map->keyFrame(3, false).pose * motion).translation().isApprox(half, 1e-12));
}

TEST(AbsolutePoseSamples, TimesOutsideTheKeyFramesAreDropped) {
    std::unique_ptr<slam::Map> map = walkingMap(4);
    aft::AbsolutePoseSamples samples;
    // 1.0 is the first key frame's own time and still counts as outside, although a sample at key
    // frame 3's time attaches. 4.01 lies just past the last key frame and leaves no entry either.
    for (double t : {0.5, 1.0, 4.01, 9.0}) {
        aft::addAbsolutePoseSample(*map, inputAt(t, util::SE3d()), samples, absolutePoseParameters());
    }
    EXPECT_TRUE(samples.empty());
    // Nor with the mode off, or without a pose.
    aft::addAbsolutePoseSample(*map, inputAt(2.5, util::SE3d()), samples, odometry::Parameters());
    aft::addAbsolutePoseSample(*map, slam::FrameInput(), samples, absolutePoseParameters());
    EXPECT_TRUE(samples.empty());
}

TEST(AbsolutePoseSamples, WithoutOrientationThePositionStaysAsGivenWithInfiniteOrientationCovariance) {
    std::unique_ptr<slam::Map> map = walkingMap(4);
    const util::SE3d absolute = poseAt(Eigen::Vector3d(10, 20, 30), 0.7);
    // Two routes to the same result: in the first round the input has no orientation though the
    // parameters allow one; in the second the input has one but the parameter turns it off.
    for (const bool ignoreOrientation : {false, true}) {
        odometry::Parameters parameters = absolutePoseParameters();
        parameters.slam.absolutePosePriorOrientation = !ignoreOrientation;
        aft::AbsolutePoseSamples samples;
        aft::addAbsolutePoseSample(*map, inputAt(2.5, absolute, ignoreOrientation), samples, parameters);
        const slam::AbsolutePoseSample &sample = samples.at(3);
        // Compared exactly, because the position must be left untouched even though the sample is
        // half a second before key frame 3: without an orientation the motion between them can't
        // be turned into the absolute frame.
        EXPECT_EQ(sample.position, absolute.translation());
        EXPECT_FALSE(sample.hasOrientation);
        EXPECT_TRUE(sample.orientation.coeffs().isApprox(Eigen::Quaterniond::Identity().coeffs()));
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                if (i == j) {
                    EXPECT_TRUE(std::isinf(sample.orientationCovariance(i, j)));
                } else {
                    // The zeros need their own check: multiplying an identity matrix by infinity
                    // would give NaN here, since 0 times infinity is not a number.
                    EXPECT_EQ(sample.orientationCovariance(i, j), 0.0);
                }
            }
        }
    }
}

TEST(AbsolutePoseSamples, OfTwoSamplesForOneKeyFrameTheLaterRemains) {
    std::unique_ptr<slam::Map> map = walkingMap(4);
    aft::AbsolutePoseSamples samples;
    aft::addAbsolutePoseSample(*map, inputAt(2.2, poseAt(Eigen::Vector3d(1, 1, 1), 0.0), false), samples,
                               absolutePoseParameters());
    // 2.2 and 2.7 both fall between key frames 2 and 3, so they compete for the entry of key frame
    // 3. Without orientation the positions stay as given, which allows the exact comparison below.
    aft::addAbsolutePoseSample(*map, inputAt(2.7, poseAt(Eigen::Vector3d(2, 2, 2), 0.0), false), samples,
                               absolutePoseParameters());
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples.at(3).position, Eigen::Vector3d(2, 2, 2));
}

TEST(AbsolutePoseSamples, TheKindPicksTheStandardDeviations) {
    std::unique_ptr<slam::Map> map = walkingMap(4);
    odometry::Parameters parameters = absolutePoseParameters();
    parameters.core.gnssPositionStd = 2.0;
    parameters.core.externalPosePositionStd = 3.0;
    // The scales are the squares of the deviations set above, 2² = 4 and 3² = 9. With the input
    // covariance of 4 the expected diagonals are 16 for GNSS and 36 for EXTERNAL.
    for (const auto &[kind, scale] : {std::pair{int(slam::PoseSample::GNSS), 4.0}, {slam::PoseSample::EXTERNAL, 9.0}}) {
        slam::FrameInput frame = inputAt(3.0, util::SE3d(), false);
        frame.externalPoseSample->kind = kind;
        aft::AbsolutePoseSamples samples;
        aft::addAbsolutePoseSample(*map, frame, samples, parameters);
        EXPECT_TRUE(samples.at(3).positionCovariance.isApprox(Eigen::Matrix3d::Identity() * 4.0 * scale)) << kind;
    }
}

// Key frames with kind-1 priors made from the map poses moved by a known
// transform.
void addPriors(slam::Map &map, const util::SE3d &mapToAbsolute, bool withOrientation) {
    for (const slam::KeyFrame &keyFrame : map.keyFrames()) {
        // Each prior is exact, so a single transform fits them all and the aligner's result can be
        // held to tight tolerances.
        const util::SE3d absolute = mapToAbsolute * keyFrame.pose;
        slam::KeyFramePrior &prior = map.addKeyFramePrior(keyFrame.id);
        prior.kind = slam::KeyFramePrior::ABSOLUTE_POSE;
        prior.position = absolute.translation();
        prior.hasOrientation = withOrientation;
        if (withOrientation) prior.orientation = absolute.rotation();
    }
}

void expectSameTransform(const util::SE3d &a, const util::SE3d &b, double tolerance) {
    // isApprox is relative to the vectors' length, while the rotation limit below is an absolute
    // angle in radians. For a translation about 128 long, a tolerance of 1e-9 allows an error of
    // about 1.3e-7.
    EXPECT_TRUE(a.translation().isApprox(b.translation(), tolerance))
        << a.translation().transpose() << " vs " << b.translation().transpose();
    EXPECT_LT(a.rotation().angularDistance(b.rotation()), tolerance);
}

TEST(AbsolutePoseAligner, RecoversAKnownYawAndTranslation) {
    const util::SE3d mapToAbsolute = poseAt(Eigen::Vector3d(120.0, -45.0, 3.0), 2.3);
    for (const bool withOrientation : {true, false}) {
        // Thirty key frames put the last about 107 m from the first, enough spread for the round
        // that aligns by positions. Map and aligner are new each round, so no mode carries over.
        std::unique_ptr<slam::Map> map = walkingMap(30);
        addPriors(*map, mapToAbsolute, withOrientation);
        odometry::Parameters parameters = absolutePoseParameters();
        std::unique_ptr<aft::AbsolutePoseAligner> aligner = aft::AbsolutePoseAligner::build(parameters);
        std::int32_t state = aligner->update(*map);
        // Without orientation pose mode gives up first, then positions align.
        if (!withOrientation) {
            EXPECT_EQ(state, aft::AbsolutePoseAligner::NO_SAMPLES);
            state = aligner->update(*map);
        }
        ASSERT_EQ(state, aft::AbsolutePoseAligner::ALIGNED) << withOrientation;
        expectSameTransform(aligner->transform(), mapToAbsolute, 1e-9);
        // A further update on the same map must keep reporting the alignment.
        EXPECT_EQ(aligner->update(*map), aft::AbsolutePoseAligner::ALIGNED);
    }
}

TEST(AbsolutePoseAligner, PoseModeKeepsOnlyTheHeadingOfATiltedPrior) {
    // Three key frames, only about 4 m apart end to end, are enough here: pose mode doesn't wait
    // for the spread that position mode needs.
    std::unique_ptr<slam::Map> map = walkingMap(3);
    const util::SE3d mapToAbsolute = poseAt(Eigen::Vector3d(1, 2, 3), -0.9, 0.3);
    addPriors(*map, mapToAbsolute, true);
    std::unique_ptr<aft::AbsolutePoseAligner> aligner = aft::AbsolutePoseAligner::build(absolutePoseParameters());
    ASSERT_EQ(aligner->update(*map), aft::AbsolutePoseAligner::ALIGNED);
    // A pure heading leaves the vertical axis where it is, whereas the full transform would tilt
    // it by its roll of 0.3 rad.
    const Eigen::Vector3d up = aligner->transform().rotation() * Eigen::Vector3d::UnitZ();
    EXPECT_TRUE(up.isApprox(Eigen::Vector3d::UnitZ(), 1e-12));
    // The translation is that of the full transform of key frame 1 (the prior
    // used) onto its prior.
    const util::SE3d full = mapToAbsolute * map->keyFrame(1, false).pose * map->keyFrame(1, false).pose.inverse();
    EXPECT_TRUE(aligner->transform().translation().isApprox(full.translation(), 1e-12));
}

TEST(AbsolutePoseAligner, PositionModeWaitsForTheSpread) {
    std::unique_ptr<slam::Map> map = walkingMap(10); // within 21 m of the first
    addPriors(*map, poseAt(Eigen::Vector3d(0, 0, 0), 0.4), false);
    odometry::Parameters parameters = absolutePoseParameters();
    parameters.slam.absolutePosePriorOrientation = false;
    std::unique_ptr<aft::AbsolutePoseAligner> aligner = aft::AbsolutePoseAligner::build(parameters);
    // Too little spread is a waiting state: repeated updates on the same priors neither give up
    // nor align.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(aligner->update(*map), aft::AbsolutePoseAligner::NOT_YET_ALIGNABLE);

    std::unique_ptr<slam::Map> empty = slam::Map::build();
    EXPECT_EQ(aft::AbsolutePoseAligner::build(parameters)->update(*empty), aft::AbsolutePoseAligner::NO_SAMPLES);

    // Key frames 1 and 10 are about 20.5 m apart, so the same priors suffice once the required
    // spread is lowered to 10. A new aligner is built from the changed parameters.
    parameters.slam.absolutePoseAlignmentMinSpread = 10.0;
    EXPECT_EQ(aft::AbsolutePoseAligner::build(parameters)->update(*map), aft::AbsolutePoseAligner::ALIGNED);
}

TEST(AbsolutePoseAligner, PoseModeFallsBackToPositionsForGood) {
    std::unique_ptr<slam::Map> map = walkingMap(30);
    const util::SE3d mapToAbsolute = poseAt(Eigen::Vector3d(7, 8, 0), -1.3);
    addPriors(*map, mapToAbsolute, true);
    // The oldest prior lacks orientation.
    slam::KeyFramePrior oldest = map->keyFramePriors(1)[0];
    map->removeKeyFramePriors(1);
    oldest.hasOrientation = false;
    map->addKeyFramePrior(1) = oldest;

    std::unique_ptr<aft::AbsolutePoseAligner> aligner = aft::AbsolutePoseAligner::build(absolutePoseParameters());
    // The other 29 priors still have orientations, yet this one without is enough to end pose
    // mode. The update that gives up reports NO_SAMPLES, and positions are tried from the next
    // call on.
    EXPECT_EQ(aligner->update(*map), aft::AbsolutePoseAligner::NO_SAMPLES);
    // Restoring the orientation does not bring pose mode back: positions
    // align (and agree, being exact).
    map->removeKeyFramePriors(1);
    oldest.hasOrientation = true;
    map->addKeyFramePrior(1) = oldest;
    ASSERT_EQ(aligner->update(*map), aft::AbsolutePoseAligner::ALIGNED);
    expectSameTransform(aligner->transform(), mapToAbsolute, 1e-9);
}

TEST(AbsolutePoseAligner, APairOnTheCentroidDoesNotCount) {
    // Three key frames in a line: the middle one is the centroid of both sets
    // and has no direction; the others give the exact turn.
    std::unique_ptr<slam::Map> map = slam::Map::build();
    for (int id = 1; id <= 3; ++id) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.time = id;
        // The x positions are -20, 0 and 20. Turned by 0.5 rad, the outer two lie at about
        // ±(17.55, 9.59) from the absolute centroid (3, 4, 0), so each alone gives the turn.
        keyFrame.pose = poseAt(Eigen::Vector3d(20.0 * (id - 2), 0.0, 0.0), 0.0);
    }
    const util::SE3d mapToAbsolute = poseAt(Eigen::Vector3d(3, 4, 0), 0.5);
    addPriors(*map, mapToAbsolute, false);
    odometry::Parameters parameters = absolutePoseParameters();
    parameters.slam.absolutePosePriorOrientation = false;
    std::unique_ptr<aft::AbsolutePoseAligner> aligner = aft::AbsolutePoseAligner::build(parameters);
    ASSERT_EQ(aligner->update(*map), aft::AbsolutePoseAligner::ALIGNED);
    // The tight tolerance shows that the middle pair has no say: counted as a zero turn in a plain
    // mean, it would pull the heading from 0.5 to about 0.33.
    expectSameTransform(aligner->transform(), mapToAbsolute, 1e-12);
    // Dividing the middle pair's zero-length offset by its length would give NaN, which would then
    // spread into the whole rotation.
    EXPECT_TRUE(aligner->transform().rotation().coeffs().allFinite());
}

} // namespace
