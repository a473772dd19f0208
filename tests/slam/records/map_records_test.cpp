/*
 * Checks that the plain records stored in the map keep their data intact: odometry links through
 * copy, move and their factories, variable ids through comparison and hashing, and a key-frame
 * prior built from an absolute pose sample. The link tests share one helper that fills the four
 * payloads from a seed and another that compares two links field by field, so an expected link can
 * be rebuilt from its kind and seed instead of being saved beforehand. The remaining tests pin the
 * values that freshly constructed records start with.
 */
#include "slam/records/landmark_records.h"
#include "slam/records/map_links.h"
#include "slam/records/map_records.h"

#include <gtest/gtest.h>

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <numeric>
#include <utility>

namespace {

// A link whose four payloads all differ from a fresh link's, so that a copy
// or move that drops one of them shows.
slam::OdometryLink linkWithEveryPayload(int kind, double seed) {
    slam::OdometryLink link;
    link.kind = kind;
    link.relativePose =
        util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(seed, 2, 3), Eigen::Quaterniond(0.5, 0.5, 0.5, 0.5));
    // The two arrays start 100 apart, so a mix-up between them shows: seed 7 gives weights from 7
    // upwards and imuFactor from 107 upwards.
    std::iota(link.weights.begin(), link.weights.end(), float(seed));
    std::iota(link.imuFactor.begin(), link.imuFactor.end(), float(seed) + 100);
    link.recoveredImuFactor.deltaTime = float(seed) + 0.25f;
    // Only single entries far into the large arrays are set, which catches a copy that stops part
    // of the way through.
    link.recoveredImuFactor.weightedJacobian[344] = seed * 3;
    link.vioFactor.sqrtInformation[675] = seed * 5;
    link.vioFactor.variableIds[5] = {1, int(seed)};
    return link;
}

// Comparison is exact because copies and moves do no arithmetic. Rotations are compared by
// coefficients, so q and -q count as different here although they describe the same rotation.
void expectSameLink(const slam::OdometryLink &a, const slam::OdometryLink &b) {
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.relativePose.translation(), b.relativePose.translation());
    EXPECT_EQ(a.relativePose.rotation().coeffs(), b.relativePose.rotation().coeffs());
    EXPECT_EQ(a.weights, b.weights);
    EXPECT_EQ(a.imuFactor, b.imuFactor);
    EXPECT_EQ(a.recoveredImuFactor.deltaTime, b.recoveredImuFactor.deltaTime);
    EXPECT_EQ(a.recoveredImuFactor.weightedJacobian, b.recoveredImuFactor.weightedJacobian);
    EXPECT_EQ(a.vioFactor.sqrtInformation, b.vioFactor.sqrtInformation);
    EXPECT_EQ(a.vioFactor.variableIds, b.vioFactor.variableIds);
}

TEST(MapRecords, LinkCopyKeepsKindAndAllFourPayloads) {
    for (int kind = 0; kind <= 4; ++kind) {
        const slam::OdometryLink source = linkWithEveryPayload(kind, 7);
        // The target starts with another seed, so each payload holds old values that the
        // assignment has to replace. A payload skipped for some kind would keep the values of seed
        // 9.
        slam::OdometryLink copy = linkWithEveryPayload(1, 9);
        copy = source;
        expectSameLink(copy, source);
        const slam::OdometryLink constructed(source);
        expectSameLink(constructed, source);
    }
}

TEST(MapRecords, LinkMoveExchangesTheTwoLinks) {
    slam::OdometryLink a = linkWithEveryPayload(3, 1);
    slam::OdometryLink b = linkWithEveryPayload(4, 2);
    // Move assignment swaps, so b must come out holding a's former contents rather than an empty
    // or unspecified state.
    a = std::move(b);
    expectSameLink(a, linkWithEveryPayload(4, 2));
    expectSameLink(b, linkWithEveryPayload(3, 1));

    // Move construction swaps with a newly built link, which is why the source must end up equal
    // to a default one.
    slam::OdometryLink moved(std::move(a));
    expectSameLink(moved, linkWithEveryPayload(4, 2));
    expectSameLink(a, slam::OdometryLink());
}

TEST(MapRecords, LinkFactoriesSetTheirKindAndPayloadOnly) {
    float weights[18];
    std::iota(weights, weights + 18, 1.0f);
    const float imu[6] = {1, 2, 3, 4, 5, 6};
    solver::NonLinearRecoveredImuFactor recovered;
    recovered.offset[14] = 4;
    slam::VioFactorPayload vio;
    vio.offset[25] = 6;
    const auto pose = util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(0, 1, 0, 0));

    // Serves as the reference for payloads a factory was not given: they must still equal those of
    // a default link.
    const slam::OdometryLink fresh;
    const auto relative = slam::OdometryLink::fromRelativePose(pose, weights);
    EXPECT_EQ(relative.kind, 1);
    EXPECT_EQ(relative.relativePose.translation(), pose.translation());
    EXPECT_EQ(relative.weights[17], 18.0f);
    EXPECT_EQ(relative.imuFactor, fresh.imuFactor);

    const auto imuLink = slam::OdometryLink::fromImuFactor(imu);
    EXPECT_EQ(imuLink.kind, 2);
    EXPECT_EQ(imuLink.imuFactor[5], 6.0f);
    EXPECT_EQ(imuLink.weights, fresh.weights);

    const auto recoveredLink = slam::OdometryLink::fromRecoveredImuFactor(recovered);
    EXPECT_EQ(recoveredLink.kind, 3);
    EXPECT_EQ(recoveredLink.recoveredImuFactor.offset[14], 4.0);

    const auto vioLink = slam::OdometryLink::fromVioFactor(vio);
    EXPECT_EQ(vioLink.kind, 4);
    EXPECT_EQ(vioLink.vioFactor.offset[25], 6.0);
    EXPECT_EQ(vioLink.recoveredImuFactor.offset, fresh.recoveredImuFactor.offset);
}

TEST(MapRecords, VariableIdsCompareBothFieldsAndHashAsOneInteger) {
    const slam::VariableId keyFrame7{1, 7}, point7{0, 7};
    EXPECT_NE(keyFrame7, point7);
    EXPECT_EQ(keyFrame7, (slam::VariableId{1, 7}));
    struct Case {
        slam::VariableId id;
        std::uint32_t hash;
    };
    // The expected hash is kind * 2^25 + id in 32-bit unsigned arithmetic. The last two cases tell
    // addition from a bitwise or: id -1 borrows from the kind, giving (2 << 25) - 1, and kind 127
    // with id 2^25 carries out of the top, so 128u << 25 wraps to 0.
    for (const Case &c : {Case{{0, 7}, 7u}, Case{{1, 7}, (1u << 25) + 7u}, Case{{2, 0}, 2u << 25},
                          Case{{2, -1}, (2u << 25) - 1u}, Case{{127, 1 << 25}, 128u << 25}})
        EXPECT_EQ(slam::VariableIdHash()(c.id), c.hash) << c.id.kind << " " << c.id.id;

    absl::flat_hash_set<slam::VariableId, slam::VariableIdHash> set{keyFrame7};
    EXPECT_TRUE(set.contains(keyFrame7));
    EXPECT_FALSE(set.contains(point7));
}

TEST(MapRecords, NewRecordsStartEmpty) {
    const slam::LandmarkObservation observation;
    EXPECT_EQ(observation.landmarkId, -1);
    EXPECT_EQ(observation.cameraIndex, -1);
    EXPECT_FALSE(observation.depthValid);
    EXPECT_FALSE(observation.reprojectionOk);
    EXPECT_FALSE(observation.poseValid);
    EXPECT_TRUE(observation.corners.empty());
    EXPECT_EQ(observation.size, 0.0f);
    EXPECT_EQ(observation.cornerDepths, (std::array<float, 4>{}));

    const slam::Observation mapObservation;
    // Unlike landmarkId above, this id starts at 0, so its default cannot be told from a real id
    // 0.
    EXPECT_EQ(mapObservation.mapPointId, 0);
    EXPECT_EQ(mapObservation.depth, -1.0f);
    EXPECT_FALSE(mapObservation.useDepth);
    EXPECT_TRUE(mapObservation.measurements.empty());

    const slam::KeyFrame keyFrame;
    EXPECT_EQ(keyFrame.previous, nullptr);
    EXPECT_EQ(keyFrame.pointCloud, nullptr);

    const slam::LoopClosureLink loop;
    EXPECT_EQ(loop.score, 1.0);
}

TEST(MapRecords, AbsolutePosePriorCopiesTheSample) {
    slam::AbsolutePoseSample sample;
    sample.time = 12.5;
    sample.position = {1, 2, 3};
    // The two covariances get different contents, a scaled identity here and one off-diagonal
    // entry below, so exchanging the fields would be noticed.
    sample.positionCovariance = Eigen::Matrix3d::Identity() * 0.5;
    sample.hasOrientation = true;
    sample.orientation = Eigen::Quaterniond(0.5, -0.5, 0.5, -0.5);
    sample.orientationCovariance(2, 1) = 0.25;

    const auto prior = slam::KeyFramePrior::fromAbsolutePoseSample(sample);
    EXPECT_EQ(prior.kind, slam::KeyFramePrior::ABSOLUTE_POSE);
    EXPECT_EQ(prior.time, 12.5);
    EXPECT_EQ(prior.position, sample.position);
    EXPECT_EQ(prior.positionCovariance, sample.positionCovariance);
    EXPECT_TRUE(prior.hasOrientation);
    EXPECT_EQ(prior.orientation.coeffs(), sample.orientation.coeffs());
    EXPECT_EQ(prior.orientationCovariance, sample.orientationCovariance);
}

} // namespace
