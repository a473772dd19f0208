/*
 * Checks how the two records exchanged between VIO and SLAM own their contents. A message has no
 * map until one is asked for and then keeps handing out the same object, while a response gives
 * its buffers away when moved. The tests tell a move from a copy by comparing addresses taken
 * before and after it.
 */
#include "aft/exchange/slam_to_vio_response.h"
#include "aft/exchange/vio_to_slam_message.h"

#include "slam/map/map.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

static_assert(!std::is_copy_constructible<aft::SlamToVioResponse>::value, "responses are moved, never copied");
static_assert(!std::is_copy_assignable<aft::VioToSlamMessage>::value, "messages stay in their slots");

TEST(ExchangeRecords, AMessageStartsEmptyAndKeepsItsMapBetweenFills) {
    aft::VioToSlamMessage message;
    EXPECT_EQ(message.map, nullptr);
    EXPECT_TRUE(message.sharedVariables.empty());
    EXPECT_EQ(message.frameSet, nullptr);
    slam::Map &first = message.mapForFill();
    first.addKeyFrame(3);
    // The caller empties the map here; the zero count below shows that asking for it again puts
    // nothing back.
    first.clear();
    EXPECT_EQ(&message.mapForFill(), &first);
    EXPECT_EQ(message.mapForFill().keyFrameCount(), 0u);
}

TEST(ExchangeRecords, MovingAResponseHandsOverItsBuffersAndCopiesItsFlags) {
    aft::SlamToVioResponse source;
    slam::Map &map = source.mapForFill();
    source.sharedVariables = {{slam::VariableId::KEY_FRAME, 4}, {slam::VariableId::KEY_FRAME, 7}};
    // Addresses are read before the move, since afterwards the source need no longer hold these
    // buffers.
    const slam::VariableId *sharedData = source.sharedVariables.data();
    source.hasMarginalPrior = true;
    source.marginalPrior.form = 1;
    source.marginalPrior.matrix = Eigen::MatrixXd::Identity(6, 6);
    source.marginalPrior.vector = Eigen::VectorXd::Ones(6);
    source.marginalPrior.linearizationPoint = Eigen::VectorXd::Zero(7);
    const double *priorData[3] = {source.marginalPrior.matrix.data(), source.marginalPrior.vector.data(),
                                  source.marginalPrior.linearizationPoint.data()};
    source.failed = true;
    source.hasMapTransform = true;
    source.mapTransform =
        util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(0, 1, 0, 0));

    aft::SlamToVioResponse target;
    // The target already exists, so this runs move assignment, not move construction.
    target = std::move(source);
    EXPECT_EQ(target.map.get(), &map);
    EXPECT_EQ(target.sharedVariables.data(), sharedData);
    EXPECT_EQ(target.marginalPrior.matrix.data(), priorData[0]);
    EXPECT_EQ(target.marginalPrior.vector.data(), priorData[1]);
    EXPECT_EQ(target.marginalPrior.linearizationPoint.data(), priorData[2]);
    EXPECT_TRUE(target.hasMarginalPrior);
    EXPECT_EQ(target.marginalPrior.form, 1);
    EXPECT_TRUE(target.failed);
    EXPECT_TRUE(target.hasMapTransform);
    EXPECT_EQ(target.mapTransform.translation(), Eigen::Vector3d(1, 2, 3));
    // Eigen's constructor takes w first but coeffs() holds x, y, z, w: (0, 1, 0, 0) reads back as
    // (1, 0, 0, 0), a half turn about x that an identity rotation would not match.
    EXPECT_EQ(target.mapTransform.rotation().coeffs(), Eigen::Quaterniond(0, 1, 0, 0).coeffs());
}

} // namespace
