/*
 * Checks the pose trail: how augmentation, removal and conditioning move poses together with their
 * covariance blocks, time stamps and first estimates. A new pose enters at slot 0 and older ones
 * move back, so the three parallel records must shift in step or a pose would be paired with
 * another's time or linearisation point. SmallTrail gives most tests the same starting filter,
 * with 20 core values, three poses at 20, 27 and 34, and two point entries at 41 and 44. Time
 * stamps exist just for poses that were augmented, however many slots the state has.
 */
#include "odometry/filter/ekf.h"

#include "filter_test_support.h"
#include "support/exception_message.h"

#include <Eigen/LU>
#include <gtest/gtest.h>

#include <cmath>

namespace {

// A filter with a three-pose trail, two point entries and a distinct random
// state and covariance, its clock started.
struct SmallTrail {
    // Members are initialised in declaration order: the filter is built from the parameters and n
    // is read from the filter, so these three lines must keep their order.
    odometry::Parameters parameters = filter_test::parametersWith({false, true, true, 20}, 3, 2);
    std::unique_ptr<odometry::EKF> filter = odometry::EKF::build(parameters);
    int n = filter->stateSize();

    SmallTrail() {
        // The values run from 1 to 47, so no two entries are equal and a block copied from the
        // wrong place shows up. The quaternions are deliberately not of unit length.
        Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(n, 1, n);
        filter->setState(x);
        filter->setCovariance(filter_test::randomCovariance(n, 10, 3));
        filter->setTime(1.0);
    }
    Eigen::VectorXd pose(int i) const { return filter->stateRef().segment<7>(20 + 7 * i); }
    Eigen::VectorXd currentPose() const {
        Eigen::VectorXd p(7);
        p << filter->position(), filter->orientation();
        return p;
    }
    Eigen::MatrixXd poseCovariance(int i, int j) const {
        return filter->covarianceRef().block<7, 7>(20 + 7 * i, 20 + 7 * j);
    }
    std::vector<double> times() const {
        std::vector<double> t;
        // timedPoseCount includes the current pose, which has index -1, so the trail stamps end at
        // index count - 2.
        for (int i = 0; i + 1 < filter->timedPoseCount(); ++i) t.push_back(filter->poseTime(i));
        return t;
    }
};

// Indices of the current pose's seven values: POS then ORI.
const int CURRENT[7] = {0, 1, 2, 6, 7, 8, 9};

TEST(Trail, AugmentationCopiesTheCurrentPoseWithItsCovariance) {
    SmallTrail t;
    const Eigen::MatrixXd P = t.filter->covarianceCopy();
    const Eigen::VectorXd current = t.currentPose();
    t.filter->augmentPoseTrail(-1);
    EXPECT_EQ(t.pose(0), current);
    const Eigen::MatrixXd &Q = t.filter->covarianceRef();
    for (int a = 0; a < 7; ++a) {
        for (int b = 0; b < 7; ++b) {
            // The copy gets a tiny variance of its own on the diagonal. Without it the new pose
            // would be an exact duplicate of the current one and the covariance would be singular.
            const double noise = a == b ? 1e-12 * S : 0.0;
            EXPECT_NEAR(Q(20 + a, 20 + b), P(CURRENT[a], CURRENT[b]) + noise, 1e-12);
            EXPECT_EQ(Q(20 + a, CURRENT[b]), P(CURRENT[a], CURRENT[b])) << "fully correlated with the current pose";
        }
    }
    // Everything in front of the trail keeps its covariance.
    EXPECT_EQ(Q.topLeftCorner(20, 20), P.topLeftCorner(20, 20));
}

TEST(Trail, OrdinaryAugmentationShiftsEveryPoseAndDropsTheOldest) {
    SmallTrail t;
    const Eigen::VectorXd x = t.filter->stateRef();
    const Eigen::MatrixXd P = t.filter->covarianceCopy();
    t.filter->augmentPoseTrail(-1);
    // With -1 the oldest pose goes: the block at 20 moves to slot 1, the one at 27 to slot 2, and
    // the one at 34 is lost.
    EXPECT_EQ(t.pose(1), x.segment<7>(20));
    EXPECT_EQ(t.pose(2), x.segment<7>(27));
    EXPECT_EQ(t.poseCovariance(2, 1), P.block(27, 20, 7, 7));
    // Point entries stay in place, with their covariance.
    EXPECT_EQ(t.filter->stateRef().tail(6), x.tail(6));
    EXPECT_EQ(t.filter->covarianceRef().bottomRightCorner(6, 6), P.bottomRightCorner(6, 6));
    // The matrix used for the shift must reproduce the whole new state from the old one, including
    // the copy into slot 0.
    EXPECT_EQ(t.filter->trailShiftMatrix() * x, t.filter->stateRef());
    EXPECT_EQ(t.times(), std::vector<double>({1.0}));
}

TEST(Trail, AugmentationDroppingAChosenPose) {
    SmallTrail t;
    const Eigen::VectorXd x = t.filter->stateRef();
    t.filter->augmentPoseTrail(0); // pose 0 replaced, 1 and 2 stay
    EXPECT_EQ(t.pose(1), x.segment<7>(27));
    EXPECT_EQ(t.pose(2), x.segment<7>(34));

    // A second fixture starts from the same state, so x still describes it. Poses newer than the
    // dropped one move back a slot and older ones keep theirs.
    SmallTrail u;
    u.filter->augmentPoseTrail(1); // pose 0 moves to 1, old 1 dropped, 2 stays
    EXPECT_EQ(u.pose(1), x.segment<7>(20));
    EXPECT_EQ(u.pose(2), x.segment<7>(34));
}

TEST(Trail, TimeStampsFollowTheAugmentations) {
    SmallTrail t;
    t.filter->augmentPoseTrail(-1);
    t.filter->setTime(2.0);
    t.filter->augmentPoseTrail(-1);
    t.filter->setTime(3.0);
    t.filter->augmentPoseTrail(-1); // list full now
    EXPECT_EQ(t.times(), std::vector<double>({3.0, 2.0, 1.0}));
    t.filter->setTime(4.0);
    t.filter->augmentPoseTrail(-1);
    EXPECT_EQ(t.times(), std::vector<double>({4.0, 3.0, 2.0}));
    // The stamps follow the same rule as the poses. From 4, 3, 2, dropping slot 0 loses the 4 and
    // gives 5, 3, 2; dropping slot 1 then loses the 3 and gives 6, 5, 2.
    t.filter->setTime(5.0);
    t.filter->augmentPoseTrail(0);
    EXPECT_EQ(t.times(), std::vector<double>({5.0, 3.0, 2.0}));
    t.filter->setTime(6.0);
    t.filter->augmentPoseTrail(1);
    EXPECT_EQ(t.times(), std::vector<double>({6.0, 5.0, 2.0}));
    EXPECT_EQ(t.filter->timedPoseCount(), 4);
    EXPECT_EQ(errorOf([&] { t.filter->poseTime(3); }), "invalid vector subscript");
}

TEST(Trail, AugmentationFailuresChangeNothing) {
    odometry::Parameters p = filter_test::parametersWith({false, true, true, 20}, 3, 0);
    const auto filter = odometry::EKF::build(p);
    const Eigen::VectorXd x = filter->stateRef();
    const Eigen::MatrixXd P = filter->covarianceCopy();
    EXPECT_EQ(errorOf([&] { filter->augmentPoseTrail(0); }), "Orvanta error: x:1376") << "clock not started";
    filter->setTime(0.5);
    // Valid arguments are -1 for the oldest or a slot from 0 to 2. The values on either side must
    // be rejected before the state, covariance or stamps are touched.
    EXPECT_EQ(errorOf([&] { filter->augmentPoseTrail(3); }), "invalid vector subscript");
    EXPECT_EQ(errorOf([&] { filter->augmentPoseTrail(-2); }), "invalid vector subscript");
    EXPECT_EQ(filter->stateRef(), x);
    EXPECT_EQ(filter->covarianceRef(), P);
    EXPECT_EQ(filter->timedPoseCount(), 1);
}

TEST(Trail, RemovingTheNewestPoseMovesTheTrailForward) {
    SmallTrail t;
    t.filter->augmentPoseTrail(-1);
    t.filter->setTime(2.0);
    t.filter->augmentPoseTrail(-1);
    const Eigen::VectorXd x = t.filter->stateRef();
    const Eigen::MatrixXd P = t.filter->covarianceCopy();
    t.filter->removeNewestTrailPose();
    // Slots 1 and 2 move forward to 0 and 1, and the vacated last slot at 34 is cleared in the
    // state and in its rows and columns of the covariance.
    EXPECT_EQ(t.pose(0), x.segment<7>(27));
    EXPECT_EQ(t.pose(1), x.segment<7>(34));
    EXPECT_EQ(t.pose(2), Eigen::VectorXd::Zero(7)) << "including the quaternion";
    EXPECT_EQ(t.poseCovariance(0, 1), P.block(27, 34, 7, 7));
    EXPECT_EQ(t.filter->covarianceRef().middleRows(34, 7), Eigen::MatrixXd::Zero(7, t.n));
    EXPECT_EQ(t.filter->covarianceRef().middleCols(34, 7), Eigen::MatrixXd::Zero(t.n, 7));
    EXPECT_EQ(t.filter->stateRef().tail(6), x.tail(6));
    EXPECT_EQ(t.times(), std::vector<double>({1.0}));
    // Two poses were augmented, so this second removal takes the last stamped one and the next
    // call has to throw, although the state still has three slots.
    t.filter->removeNewestTrailPose();
    EXPECT_EQ(errorOf([&] { t.filter->removeNewestTrailPose(); }),
              "Orvanta error: Cannot remove the newest trail pose: the trail holds none.");
}

TEST(Trail, ConditioningOnTheLastPose) {
    SmallTrail t;
    // Three augmentations fill the stamp list; conditioning requires a stamp for every slot.
    for (double time : {2.0, 3.0, 4.0}) {
        t.filter->setTime(time);
        t.filter->augmentPoseTrail(-1);
    }
    const Eigen::MatrixXd P = t.filter->covarianceCopy();
    const Eigen::VectorXd x = t.filter->stateRef();
    t.filter->conditionOnLastPose();

    const int b = 34; // last trail pose, before the point entries at 41
    // Expected covariance of what precedes the last pose once that pose is taken as known: A - B *
    // C⁻¹ * Bᵀ, the Schur complement. A is the leading 34 x 34 part, C the pose's own 7 x 7 block
    // and B the covariance between them.
    const Eigen::MatrixXd schur = P.topLeftCorner(b, b) - P.block(0, b, b, 7) *
                                                              Eigen::MatrixXd(P.block(b, b, 7, 7)).inverse() *
                                                              P.block(b, 0, 7, b);
    const Eigen::MatrixXd &Q = t.filter->covarianceRef();
    EXPECT_LT((Q.topLeftCorner(b, b) - schur).cwiseAbs().maxCoeff(), 1e-9 * P.cwiseAbs().maxCoeff());
    EXPECT_EQ(Q.block(0, b, b, 7), Eigen::MatrixXd::Zero(b, 7));
    // The information of the last pose has been passed on, so its slot becomes independent of what
    // precedes it and gets a very wide variance, a deviation of 100 before scaling by S. The mean
    // stays as it was.
    EXPECT_EQ(Q.block(b, b, 7, 7), Eigen::MatrixXd::Identity(7, 7) * (100.0 * 100.0 * S));
    EXPECT_EQ(Q.rightCols(6), P.rightCols(6)) << "point entries untouched";
    EXPECT_EQ(t.filter->stateRef(), x);
    EXPECT_EQ(t.times(), std::vector<double>({4.0, 3.0}));

    testing::internal::CaptureStderr();
    // The first call dropped the stamp of the last pose, leaving two for three slots, so repeating
    // it must warn and change nothing.
    t.filter->conditionOnLastPose();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta WARN: trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose\n");
    EXPECT_EQ(t.filter->covarianceRef(), Q);
}

TEST(Trail, ConditioningOnASingularPoseBlockIsSkipped) {
    SmallTrail t;
    for (double time : {2.0, 3.0, 4.0}) {
        t.filter->setTime(time);
        t.filter->augmentPoseTrail(-1);
    }
    // The last pose's quaternion variance collapses to one direction.
    Eigen::MatrixXd P = t.filter->covarianceCopy();
    const Eigen::Vector4d direction(0.5, 0.5, 0.5, 0.5);
    // The outer product has rank one, so the 4 x 4 block cannot be inverted. The cross terms with
    // everything in front, including the pose's own position, are cleared so that they cannot
    // contradict it.
    P.block<4, 4>(37, 37) = direction * direction.transpose();
    P.block(37, 0, 4, 37).setZero();
    P.block(0, 37, 37, 4).setZero();
    t.filter->setCovariance(P);
    testing::internal::CaptureStderr();
    t.filter->conditionOnLastPose();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta WARN: Covariance of the last trail pose is singular, skipping conditionOnLastPose\n");
    EXPECT_EQ(t.filter->covarianceRef(), P);
    // The stamp is kept as well: three trail poses and the current one.
    EXPECT_EQ(t.filter->timedPoseCount(), 4);
}

TEST(Trail, ResettingAPointEntry) {
    SmallTrail t;
    const Eigen::VectorXd x = t.filter->stateRef();
    const Eigen::MatrixXd P = t.filter->covarianceCopy();
    const int i = t.filter->pointEntryIndex(1);
    ASSERT_EQ(i, t.n - 3);
    t.filter->resetPoint(1, Eigen::Vector3d(7, 8, 9));
    Eigen::VectorXd expectedX = x;
    expectedX.tail<3>() << 7, 8, 9;
    EXPECT_EQ(t.filter->stateRef(), expectedX);
    EXPECT_EQ(t.filter->pointEntry(1), Eigen::Vector3d(7, 8, 9));
    Eigen::MatrixXd expectedP = P;
    // A new point shares no error with the rest of the state, so its rows and columns are cleared
    // first and its own wide variance is written afterwards.
    expectedP.middleRows(i, 3).setZero();
    expectedP.middleCols(i, 3).setZero();
    expectedP.bottomRightCorner(3, 3) = Eigen::Matrix3d::Identity() * (100.0 * 100.0 * S);
    EXPECT_EQ(t.filter->covarianceRef(), expectedP);
    EXPECT_EQ(errorOf([&] { t.filter->resetPoint(2, Eigen::Vector3d::Zero()); }),
              "Orvanta error: Point entry 2 does not exist (2 entries).");
}

TEST(Trail, CoreStateCopiesBetweenFilters) {
    SmallTrail source;
    source.filter->augmentPoseTrail(-1);
    Eigen::VectorXd x;
    Eigen::MatrixXd P;
    source.filter->coreState(x, P);
    EXPECT_EQ(x, source.filter->stateRef().head(20));
    EXPECT_EQ(P, source.filter->covarianceRef().topLeftCorner(20, 20));

    SmallTrail target;
    // Gives the target a stamped pose, so that the count of 1 checked below shows the stamps being
    // discarded. The trail values and their covariance with the core stay in place.
    target.filter->augmentPoseTrail(-1);
    const Eigen::VectorXd before = target.filter->stateRef();
    const Eigen::MatrixXd beforeP = target.filter->covarianceCopy();
    target.filter->setCoreState(x, P);
    EXPECT_EQ(target.filter->stateRef().head(20), x);
    EXPECT_EQ(target.filter->stateRef().tail(target.n - 20), before.tail(target.n - 20));
    EXPECT_EQ(target.filter->covarianceRef().topRightCorner(20, target.n - 20),
              beforeP.topRightCorner(20, target.n - 20));
    EXPECT_EQ(target.filter->timedPoseCount(), 1);
    EXPECT_EQ(errorOf([&] { target.filter->setCoreState(x.head(10), P); }),
              "Orvanta error: Core state needs 20 values and a 20 x 20 covariance, got 10 and 20 x 20.");
}

} // namespace

namespace {

// Packs position and quaternion in the order of SmallTrail::pose, so the two can be compared
// directly; -1 selects the current pose.
Eigen::VectorXd firstEstimate(const odometry::EKF &filter, int i) {
    Eigen::VectorXd p(7);
    p << filter.poseFirstEstimatePosition(i), filter.poseFirstEstimateOrientation(i);
    return p;
}

} // namespace

TEST(Trail, FirstEstimatesStayWithTheirPosesWhileUpdatesMoveTheEstimates) {
    SmallTrail t;
    // Before any augmentation a slot has no first estimate of its own.
    EXPECT_EQ(firstEstimate(*t.filter, 0), t.pose(0));
    t.filter->augmentPoseTrail(-1);
    t.filter->setTime(2.0);
    t.filter->augmentPoseTrail(-1);
    const Eigen::VectorXd newest = t.pose(0), older = t.pose(1);

    // A position fix of the newest trail pose moves both trail poses (they
    // are correlated) but not the points they are linearised at.
    const int at = t.filter->stateIndex().positionIndex(0);
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(3, t.n);
    H.middleCols<3>(at).setIdentity();
    const Eigen::VectorXd innovation = Eigen::Vector3d(0.5, -0.3, 0.2);
    t.filter->innovationUpdate(innovation, H, Eigen::Matrix3d::Identity() * S);
    // Both estimates must really have moved, or the comparisons that follow would hold even if
    // first estimates simply read the state.
    ASSERT_NE(t.pose(0), newest);
    ASSERT_NE(t.pose(1), older);
    EXPECT_EQ(firstEstimate(*t.filter, 0), newest);
    EXPECT_EQ(firstEstimate(*t.filter, 1), older);
    EXPECT_EQ(firstEstimate(*t.filter, -1), t.currentPose()) << "the current pose is its own first estimate";

    // A whole-trail shift moves them along.
    const Eigen::Vector3d offset = Eigen::Vector3d(1, 2, 3);
    // A shift of the whole frame is no new information about the poses, so the linearisation
    // points take the same offset, while their quaternions remain as they were.
    t.filter->translateTo(t.filter->position() + offset);
    EXPECT_TRUE(firstEstimate(*t.filter, 0).head<3>().isApprox(newest.head<3>() + offset));
    EXPECT_EQ(firstEstimate(*t.filter, 1).tail<4>(), older.tail<4>());

    // Removing the newest pose moves the older one's first estimate forward.
    const Eigen::VectorXd shiftedOlder = firstEstimate(*t.filter, 1);
    t.filter->removeNewestTrailPose();
    EXPECT_EQ(firstEstimate(*t.filter, 0), shiftedOlder);
    EXPECT_EQ(firstEstimate(*t.filter, 1), t.pose(1)) << "an emptied slot reads the state";

    // A change added as an update adds one keeps them.
    const Eigen::VectorXd kept = firstEstimate(*t.filter, 0);
    Eigen::VectorXd change = Eigen::VectorXd::Zero(t.n);
    change.segment<3>(at) = Eigen::Vector3d(0.1, 0.2, 0.3);
    const Eigen::VectorXd before = t.filter->stateRef();
    // addStateChange and setState both alter the estimate, but differ here: a change counts as an
    // update and keeps the linearisation point, while a written pose replaces it.
    t.filter->addStateChange(change);
    EXPECT_EQ(t.filter->stateRef(), before + change);
    EXPECT_EQ(firstEstimate(*t.filter, 0), kept);

    // A pose written directly starts again from what was written.
    Eigen::VectorXd x = t.filter->stateRef();
    x.segment<3>(at) = Eigen::Vector3d(7, 8, 9);
    t.filter->setState(x);
    EXPECT_EQ(firstEstimate(*t.filter, 0), t.pose(0));
}

TEST(Trail, TheHeldCurrentPoseIsTheFirstEstimateOfTheSlotItEnters) {
    SmallTrail t;
    // The hold has to come before the update, since it stores the pose as it is at the moment of
    // the call.
    t.filter->holdCurrentPoseFirstEstimate();
    const Eigen::VectorXd held = t.currentPose();
    // An update of the frame moves the current pose; its first estimate stays.
    const int at = t.filter->stateIndex().positionIndex(-1);
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(3, t.n);
    H.middleCols<3>(at).setIdentity();
    t.filter->innovationUpdate(Eigen::Vector3d(0.4, 0.1, -0.2), H, Eigen::Matrix3d::Identity() * S);
    ASSERT_NE(t.currentPose(), held);
    EXPECT_EQ(firstEstimate(*t.filter, -1), held);
    // Augmentation hands the held value to slot 0 as its first estimate, while the state of slot 0
    // receives the updated pose.
    t.filter->augmentPoseTrail(-1);
    EXPECT_EQ(firstEstimate(*t.filter, 0), held);
    EXPECT_EQ(t.pose(0), t.currentPose()) << "the state copies the updated pose";
    // The next IMU step lets the current pose go.
    t.filter->processImu(1.01, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.81));
    EXPECT_EQ(firstEstimate(*t.filter, -1), t.currentPose());
}
