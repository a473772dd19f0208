/*
 * Checks the map's rules one at a time on small maps built by hand, where the sequence test relies
 * on long random runs. The tests cover the pending key frame against the stored ones, removals
 * that take dependent records along, look-ups that fail or insert, and what clear() leaves behind.
 * Calls expected to throw are wrapped in lambdas and handed to messageOf or errorOf, whose result
 * is compared with the exact text. Several tests then read the map again to show that a refused
 * call changed nothing.
 */
#include "slam/map/map.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// Stored key frames in the map's own order; the pending one is not among them.
std::vector<int> idsOf(const slam::Map &map) {
    std::vector<int> ids;
    for (const slam::KeyFrame &keyFrame : map.keyFrames()) ids.push_back(keyFrame.id);
    return ids;
}

// Key frames 1 -> 2 -> 3, each linked to the next with a relative-pose link.
std::unique_ptr<slam::Map> linkedChain() {
    auto map = slam::Map::build();
    for (int id = 1; id <= 3; ++id) {
        map->addKeyFrame(id);
        if (id > 1) {
            // The predecessor and the odometry link are separate records: the first does not
            // create the second, and tests may have one without the other.
            map->setPreviousKeyFrame(id, id - 1);
            map->addOdometryLink(id - 1, id).kind = slam::OdometryLink::RELATIVE_POSE;
        }
    }
    return map;
}

TEST(MapStore, PendingKeyFrameIsFoundOnlyWithIncludePendingAndNotCounted) {
    auto map = slam::Map::build();
    map->addKeyFrame(1);
    slam::KeyFrame &pending = map->beginNewKeyFrame(2);
    EXPECT_EQ(&map->keyFrame(2, true), &pending);
    EXPECT_EQ(map->findKeyFrame(2, false), nullptr);
    // With the flag false, the pending key frame fails exactly as an id that does not exist.
    EXPECT_EQ(messageOf<std::out_of_range>([&] { map->keyFrame(2, false); }), "invalid map<K, T> key");
    EXPECT_EQ(map->keyFrameCount(), 1u);
    EXPECT_EQ(map->newKeyFrame(), &pending);

    pending.time = 4.5;
    // The test goes on with the returned reference and does not use the pending one after the
    // commit. What must carry over is the content, here the time.
    const slam::KeyFrame &stored = map->commitNewKeyFrame();
    EXPECT_EQ(map->newKeyFrame(), nullptr);
    EXPECT_EQ(&map->keyFrame(2, false), &stored);
    EXPECT_EQ(stored.time, 4.5);
    EXPECT_EQ(map->keyFrameCount(), 2u);
}

TEST(MapStore, RemovingTheLastObservationRemovesThePoint) {
    auto map = slam::Map::build();
    map->addKeyFrame(1);
    map->addKeyFrame(2);
    map->addMapPoint(5);
    map->addMapPoint(6);
    const std::uint8_t descriptor[4] = {1, 2, 3, 4};
    // Gives point 5 a descriptor, so the test can see that the descriptor list goes together with
    // the point.
    map->addDescriptorObservation(5, slam::DescriptorObservationBase{}, descriptor, 4);
    map->addObservation(1, 5);
    map->addObservation(1, 6);
    map->addObservation(2, 6);

    map->removeObservation(1, 5);
    EXPECT_FALSE(map->hasMapPoint(5));
    // The observers and the descriptors sit in different kinds of table, and so the same missing
    // point gives two different texts.
    EXPECT_EQ(messageOf<std::out_of_range>([&] { map->observingKeyFrames(5); }), "invalid unordered_map<K, T> key");
    EXPECT_EQ(messageOf<std::out_of_range>([&] { map->descriptorObservations(5); }),
              "absl::container_internal::raw_hash_map<>::at");

    map->removeObservation(1, 6);
    // Point 6 still has key frame 2 as an observer, which keeps it in the map.
    EXPECT_TRUE(map->hasMapPoint(6));
    EXPECT_EQ(map->sortedObservingKeyFrames(6), std::vector<int>{2});
    EXPECT_TRUE(map->observedMapPointIds(1).empty());
    EXPECT_FALSE(map->hasObservation(1, 6));
}

// Only a permutation of the key frame's list is taken; anything else
// leaves the list as it was.
TEST(MapStore, ObservationsAreReorderedOnlyIntoAPermutationOfTheList) {
    auto map = slam::Map::build();
    map->addKeyFrame(1);
    for (int id : {40, 30, 20, 50}) {
        map->addMapPoint(id);
        map->addObservation(1, id);
    }
    map->reorderObservations(1, {50, 20, 40, 30});
    EXPECT_EQ(map->observedMapPointIds(1), (std::vector<int>{50, 20, 40, 30}));
    // Reordering changes the list and not the records, so a look-up by id still finds the right
    // observation.
    EXPECT_EQ(map->observation(1, 20).mapPointId, 20);
    // One id short, one id twice, a foreign id 5 in place of 30, and an empty list. The third has
    // the right length, so comparing sizes alone would let it through.
    const std::vector<std::vector<int>> refused = {{50, 20, 40}, {50, 20, 40, 30, 30}, {50, 20, 40, 5}, {}};
    for (const std::vector<int> &order : refused) {
        EXPECT_EQ(messageOf<std::runtime_error>([&] { map->reorderObservations(1, order); }), "Orvanta error: x:5408");
        EXPECT_EQ(map->observedMapPointIds(1), (std::vector<int>{50, 20, 40, 30}));
    }
    // An unknown key frame fails on the table look-up, with a different text from that of a wrong
    // order.
    EXPECT_EQ(messageOf<std::out_of_range>([&] { map->reorderObservations(7, {}); }),
              "invalid unordered_map<K, T> key");
}

TEST(MapStore, KeyFrameBetweenTwoLinksIsRefusedWithTheMapUnchanged) {
    auto map = linkedChain();
    map->addMapPoint(7);
    map->addObservation(2, 7);
    // Kept to show that key frame 3 still follows the very same record after the refusal.
    const slam::KeyFrame *two = map->findKeyFrame(2, false);

    // Key frame 2 ends the link from 1 and starts the link to 3, so removing it would tear the
    // chain. mergeOdometryLinksAndRemoveKeyFrame is the way to take out such a key frame.
    EXPECT_EQ(errorOf([&] { map->removeKeyFrame(2, false); }), "Orvanta error: x:311");
    EXPECT_EQ(idsOf(*map), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(map->keyFrame(3, false).previous, two);
    EXPECT_TRUE(map->hasOdometryLink(1, 2));
    EXPECT_TRUE(map->hasOdometryLink(2, 3));
    EXPECT_TRUE(map->hasObservation(2, 7));
}

TEST(MapStore, MergingTheLinksRemovesTheMiddleKeyFrame) {
    auto map = linkedChain();
    // A quarter turn about z with a step of 1 along x, followed below by a half turn about x with
    // a step of 2 along y. The two do not commute, so composing them in the wrong order gives a
    // different pose.
    const auto ab = util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(1, 0, 0),
                                                          Eigen::Quaterniond(std::sqrt(0.5), 0, 0, std::sqrt(0.5)));
    const auto bc = util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(0, 2, 0), Eigen::Quaterniond(0, 1, 0, 0));
    slam::OdometryLink &first = map->odometryLink(1, 2);
    first.relativePose = ab;
    first.weights.fill(1.5f);
    slam::OdometryLink &second = map->odometryLink(2, 3);
    second.kind = slam::OdometryLink::IMU_FACTOR; // weights are read whatever the kind
    second.relativePose = bc;
    second.weights.fill(0.25f);
    // One weight differs from the rest, so the sums must be taken element by element: 1.5 + 0.25 =
    // 1.75 in general and 1.5 + 2.0 = 3.5 at index 17. These values are exact in float, which
    // allows plain equality.
    second.weights[17] = 2.0f;

    const slam::OdometryLink &merged = slam::mergeOdometryLinksAndRemoveKeyFrame(1, 2, 3, *map);
    EXPECT_EQ(idsOf(*map), (std::vector<int>{1, 3}));
    ASSERT_EQ(map->odometryLinks().size(), 1u);
    // The returned reference is the link stored in the map, not a temporary result.
    EXPECT_EQ(&map->odometryLink(1, 3), &merged);
    EXPECT_EQ(merged.kind, 1);
    // a -> b applied first: a point p of a lands at bc(ab(p)).
    const Eigen::Vector3d p(0.5, -1, 2);
    // ab takes (0.5, -1, 2) to (2, 0.5, 2), and bc takes that to (2, 1.5, -2). In the other order
    // the point would end at (-2, 0.5, -2).
    EXPECT_TRUE((merged.relativePose * p).isApprox(bc * (ab * p), 1e-12));
    EXPECT_EQ(merged.weights[0], 1.75f);
    EXPECT_EQ(merged.weights[17], 3.5f);
    EXPECT_EQ(map->keyFrame(3, false).previous, map->findKeyFrame(1, false));
    // There is no key frame 4 and no link to it, so the merge fails with the message of the
    // ordered tables.
    EXPECT_EQ(messageOf<std::out_of_range>([&] { slam::mergeOdometryLinksAndRemoveKeyFrame(1, 3, 4, *map); }),
              "invalid map<K, T> key");
}

TEST(MapStore, RemovingTheNewestStoredKeyFrameRePointsThePendingOne) {
    auto map = slam::Map::build();
    map->addKeyFrame(1);
    map->addKeyFrame(2);
    map->setPreviousKeyFrame(2, 1);
    map->beginNewKeyFrame(3);
    map->setPreviousKeyFrame(3, 2);
    // There is a link from 2 to 3 but none from 1 to 2. With a link on one side only, key frame 2
    // may be removed and is not refused.
    map->addOdometryLink(2, 3);

    map->removeKeyFrame(2, false);
    // The pending key frame takes over the predecessor of the removed one, so its pointer does not
    // dangle.
    EXPECT_EQ(map->newKeyFrame()->previous, map->findKeyFrame(1, false));
    // No link from 1 to 3 takes its place; joining links is left to the merge function.
    EXPECT_FALSE(map->hasOdometryLink(2, 3));

    // With the flag true, the pending key frame can be removed by id, without discardNewKeyFrame.
    map->removeKeyFrame(3, true);
    EXPECT_EQ(map->newKeyFrame(), nullptr);
    EXPECT_EQ(idsOf(*map), std::vector<int>{1});
}

TEST(MapStore, SortedObservingKeyFramesAscendAndShareOneList) {
    auto map = slam::Map::build();
    map->addMapPoint(1);
    map->addMapPoint(2);
    // Added out of order, so an ascending result cannot come from insertion order.
    for (int keyFrame : {9, 3, 7, 1}) {
        map->addKeyFrame(keyFrame);
        map->addObservation(keyFrame, 1);
    }
    map->addObservation(7, 2);
    // The result is a reference to a list that the map reuses. Code that needs the lists of two
    // points at once must copy the first before asking for the second.
    const std::vector<int> &sorted = map->sortedObservingKeyFrames(1);
    EXPECT_EQ(sorted, (std::vector<int>{1, 3, 7, 9}));
    map->sortedObservingKeyFrames(2);
    EXPECT_EQ(sorted, std::vector<int>{7}); // the first result is overwritten
}

TEST(MapStore, LoopClosureIdsDependOnTheOperation) {
    auto map = slam::Map::build();
    // Adding fills in both ids and starts the score at 1.
    const slam::LoopClosureLink &added = map->addLoopClosure(3, 9);
    EXPECT_EQ(added.fromKeyFrameId, 3);
    EXPECT_EQ(added.toKeyFrameId, 9);
    EXPECT_EQ(added.score, 1.0);
    // Looking up a missing pair does not throw but inserts a default record, with ids 0 and score
    // 1. Use hasLoopClosure to ask whether a closure exists without creating one.
    const slam::LoopClosureLink &got = map->loopClosure(4, 9);
    EXPECT_EQ(got.fromKeyFrameId, 0);
    EXPECT_EQ(got.toKeyFrameId, 0);
    EXPECT_EQ(got.score, 1.0);
    EXPECT_TRUE(map->hasLoopClosure(4, 9));
    // The pair is directed: 4 to 9 says nothing about 9 to 4.
    EXPECT_FALSE(map->hasLoopClosure(9, 4));
    // The insertion above left the earlier record at its address.
    EXPECT_EQ(&map->loopClosure(3, 9), &added);
    EXPECT_TRUE(map->loopClosures(5).empty());
}

TEST(MapStore, LandmarkObservationRecordsOutliveTheirRemoval) {
    auto map = slam::Map::build();
    map->addKeyFrame(1);
    map->addKeyFrame(2);
    map->addLandmark(40);
    map->addLandmarkObservation(1, 40, 0).size = 0.5f;
    map->addLandmarkObservation(1, 40, 1);
    map->addLandmarkObservation(2, 40, 0);
    // Three records but two key frames: the count is per key frame, however many indices it uses.
    EXPECT_EQ(map->landmarkObservationCount(40), 2u);

    map->removeLandmarkObservations(1, 40);
    EXPECT_TRUE(map->hasLandmark(40));
    EXPECT_EQ(map->landmarkObservationCount(40), 1u);
    EXPECT_TRUE(map->keyFrameLandmarkObservations(1).empty());
    // The removal takes the observations out of the key frame's list and the landmark's count but
    // leaves the records. So hasLandmarkObservation does not tell whether the key frame still sees
    // the landmark; the list does.
    EXPECT_TRUE(map->hasLandmarkObservation(1, 40, 0));
    EXPECT_TRUE(map->hasLandmarkObservation(1, 40, 1));
    EXPECT_EQ(map->landmarkObservation(1, 40, 0).size, 0.5f);

    map->removeLandmarkObservations(2, 40);
    // The last observing key frame is gone, and the landmark goes with it.
    EXPECT_FALSE(map->hasLandmark(40));
    // Clearing the map is what drops the records kept so far.
    map->clear();
    EXPECT_FALSE(map->hasLandmarkObservation(1, 40, 0));
}

TEST(MapStore, InvalidValuesAreNaNsOnly) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // spoil receives a map with key frame 1 and point 1, and invalid is the answer expected
    // afterwards. Infinite values must be let through, and only a NaN reported.
    struct Case {
        const char *name;
        std::function<void(slam::Map &)> spoil;
        bool invalid;
    };
    const std::vector<Case> cases = {
        {"clean", [](slam::Map &) {}, false},
        {"infinite point", [&](slam::Map &m) { m.mapPoint(1).position.x() = inf; }, false},
        {"NaN point", [&](slam::Map &m) { m.mapPoint(1).position.z() = nan; }, true},
        {"infinite pose",
         [&](slam::Map &m) {
             m.keyFrame(1, false).pose =
                 util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(inf, 0, 0), Eigen::Quaterniond::Identity());
         },
         false},
        {"NaN translation",
         [&](slam::Map &m) {
             m.keyFrame(1, false).pose =
                 util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(0, nan, 0), Eigen::Quaterniond::Identity());
         },
         true},
        {"NaN quaternion w",
         [&](slam::Map &m) {
             // The NaNs sit in different places: z of a point, y of a translation, w and y of a
             // quaternion. A check that skipped a component could miss one.
             m.keyFrame(1, false).pose =
                 util::SE3d::fromTranslationQuaternion(Eigen::Vector3d::Zero(), Eigen::Quaterniond(nan, 0, 0, 0));
         },
         true},
        {"NaN pending pose",
         [&](slam::Map &m) {
             // Key frame 1 stays valid here, so the NaN is found only if the pending key frame is
             // looked at too.
             m.beginNewKeyFrame(2).pose =
                 util::SE3d::fromTranslationQuaternion(Eigen::Vector3d::Zero(), Eigen::Quaterniond(1, 0, nan, 0));
         },
         true},
    };
    for (const Case &c : cases) {
        // A fresh map for each case, so that no earlier damage leaks into the next answer.
        auto map = slam::Map::build();
        map->addKeyFrame(1);
        map->addMapPoint(1);
        c.spoil(*map);
        EXPECT_EQ(map->hasInvalidValues(), c.invalid) << c.name;
    }
}

TEST(MapStore, ClearKeepsTheDescriptorSizeAndThePriorNumbers) {
    auto map = slam::Map::build();
    map->addMapPoint(1);
    const std::uint8_t descriptor[32] = {};
    map->addDescriptorObservation(1, slam::DescriptorObservationBase{}, descriptor, 32);
    solver::MarginalPrior prior;
    prior.form = 1;
    prior.vector = Eigen::VectorXd::Ones(3);
    map->setDensePrior(prior, {{1, 4}});
    map->setAbsoluteAligned(true);
    map->addKeyFrame(1);
    map->beginNewKeyFrame(2);

    map->clear();
    // The descriptor size outlives the clearing, although the descriptors themselves are gone.
    EXPECT_EQ(map->descriptorSize(), 32u);
    EXPECT_FALSE(map->hasDensePrior());
    // The three numbers can still be read after the prior has stopped counting as set. Ask
    // hasDensePrior before using densePrior.
    EXPECT_EQ(map->densePrior().vector.size(), 3);
    EXPECT_FALSE(map->isAbsoluteAligned());
    EXPECT_EQ(map->mapPointCount(), 0u);
    EXPECT_EQ(map->keyFrameCount(), 0u);
    EXPECT_EQ(map->newKeyFrame(), nullptr);
}

TEST(MapStore, MissingKeysFailWithTheirTablesMessages) {
    auto map = slam::Map::build();
    map->addKeyFrame(1);
    // Each text stands for one kind of table, so a case also shows which kind its look-up goes
    // through. Moving records to another container would change the message.
    const std::string ordered = "invalid map<K, T> key", hashed = "invalid unordered_map<K, T> key",
                      stores = "absl::container_internal::raw_hash_map<>::at";
    const std::uint8_t descriptor[1] = {};
    // Key frame 1 exists and has no side records. The cases that use it fail for lack of the
    // record asked for and not of the key frame.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { map->camera(3); }, ordered},
        {[&] { map->mapPoint(3); }, ordered},
        {[&] { map->keyFrame(3, true); }, ordered},
        {[&] { map->odometryLink(1, 3); }, ordered},
        {[&] { map->frameKeyPoints(1); }, ordered},
        {[&] { map->rollingShutterMotion(1); }, ordered},
        {[&] { map->speedAndBias(1); }, ordered},
        {[&] { map->observation(1, 3); }, hashed},
        {[&] { map->landmarkObservation(1, 3, 0); }, hashed},
        {[&] { map->observedMapPointIds(3); }, hashed},
        {[&] { map->keyFrameObservations(3); }, hashed},
        {[&] { map->keyFrameLandmarkObservations(3); }, hashed},
        {[&] { map->mapPointObservationCount(3); }, hashed},
        {[&] { map->landmarkObservationCount(3); }, hashed},
        {[&] { map->removeObservation(1, 3); }, hashed},
        {[&] { map->hasDescriptorObservations(3); }, stores},
        {[&] { map->descriptorObservations(3); }, stores},
        {[&] { map->addDescriptorObservation(3, slam::DescriptorObservationBase{}, descriptor, 1); }, stores},
    };
    // The index in the output identifies the failing case, as the lambdas have no names.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(messageOf<std::out_of_range>(cases[i].first), cases[i].second) << "case " << i;
}

TEST(MapStore, BrokenPreconditionsAreInternalErrors) {
    auto map = slam::Map::build();
    map->addKeyFrame(1);
    // setPreviousKeyFrame fails in two ways: an unknown predecessor gives a numbered error, an
    // unknown key frame gives the message of the table.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { map->discardNewKeyFrame(); }, "Orvanta error: x:5401"},
        {[&] { map->commitNewKeyFrame(); }, "Orvanta error: x:5402"},
        {[&] { map->setPreviousKeyFrame(1, 8); }, "Orvanta error: x:5403"},
        {[&] { map->landmark(8); }, "Orvanta error: x:5404"},
        {[&] { map->removeKeyFrame(8, true); }, "Orvanta error: x:5405"},
        {[&] { map->setPreviousKeyFrame(8, 1); }, "invalid map<K, T> key"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(errorOf(cases[i].first), cases[i].second) << "case " << i;
    // After all the failed calls, the key frame is still there and still has no predecessor.
    EXPECT_EQ(idsOf(*map), std::vector<int>{1});
    EXPECT_EQ(map->keyFrame(1, false).previous, nullptr);
}

TEST(MapStore, DescriptorObservationsReadBackInStoreOrder) {
    auto map = slam::Map::build();
    map->addMapPoint(1);
    for (std::uint8_t i = 0; i < 3; ++i) {
        // The second byte is ten times the position, so the three descriptors read 0, 10 and 20
        // there and a wrong order would show.
        const std::uint8_t descriptor[2] = {i, std::uint8_t(10 * i)};
        slam::DescriptorObservationBase keyPoint;
        keyPoint.values[4] = i;
        map->addDescriptorObservation(1, keyPoint, descriptor, 2);
    }
    EXPECT_TRUE(map->hasDescriptorObservations(1));
    int i = 0;
    for (const slam::DescriptorObservationView &view : map->descriptorObservations(1)) {
        EXPECT_EQ(view.values[4], float(i));
        EXPECT_EQ(view.descriptor()[1], 10 * i);
        ++i;
    }
    // Without this count, an empty range would pass the loop above with nothing compared.
    EXPECT_EQ(i, 3);

    // A view is itself an observation that another map accepts.
    auto other = slam::Map::build();
    other->addMapPoint(1);
    // The view brings its own descriptor bytes, so the length is the one thing still to be given.
    for (const slam::DescriptorObservationView &view : map->descriptorObservations(1))
        other->addDescriptorObservation(1, view, 2);
    auto copy = slam::Map::build();
    // Unlike the map above, this one has no point 1. The copy creates the descriptor list without
    // it and takes over the descriptor size.
    map->copyDescriptorObservations(1, *copy);
    for (const slam::Map *target : {other.get(), copy.get()}) {
        EXPECT_EQ(target->descriptorSize(), 2u);
        ASSERT_EQ(target->descriptorObservations(1).size(), 3u);
        // The second observation, whose byte is 10 * 1, must be second in both copies.
        EXPECT_EQ((*std::next(target->descriptorObservations(1).begin())).descriptor()[1], 10);
    }
}

TEST(MapStore, PriorsKeepInsertionOrderPerKind) {
    auto map = slam::Map::build();
    EXPECT_TRUE(map->keyFramePriors(1).empty());
    using slam::KeyFramePrior;
    // VELOCITY appears twice with another kind in between, which sets up both the look-up of the
    // first match and the removal of all matches.
    for (int kind :
         {KeyFramePrior::VELOCITY, KeyFramePrior::ABSOLUTE_POSE, KeyFramePrior::VELOCITY, KeyFramePrior::ODOMETRY_POSE})
        map->addKeyFramePrior(1).kind = kind;
    // With several priors of one kind, the look-up gives the earliest; for a kind not present it
    // gives null.
    EXPECT_EQ(map->keyFramePrior(1, slam::KeyFramePrior::VELOCITY), &map->keyFramePriors(1)[0]);
    EXPECT_EQ(map->keyFramePrior(1, slam::KeyFramePrior::VELOCITY_AND_BIAS), nullptr);
    // Removes both velocity priors. The two that stay, ABSOLUTE_POSE and ODOMETRY_POSE, keep their
    // order.
    map->removeKeyFramePrior(1, slam::KeyFramePrior::VELOCITY);
    ASSERT_EQ(map->keyFramePriors(1).size(), 2u);
    EXPECT_EQ(map->keyFramePriors(1)[0].kind, 1);
    EXPECT_EQ(map->keyFramePriors(1)[1].kind, 3);
    map->removeKeyFramePriors(1);
    // A second removal, with nothing left to remove, is allowed.
    map->removeKeyFramePriors(1);
    EXPECT_TRUE(map->keyFramePriors(1).empty());
}

TEST(MapStore, RemovingAKeyFrameTakesItsSideRecords) {
    auto map = slam::Map::build();
    map->addKeyFrame(1);
    map->addKeyFrame(2);
    map->addLandmark(30);
    map->addLandmark(31);
    // Landmark 30 is seen by key frame 1 alone, landmark 31 by both key frames, so the removal
    // must delete the first and merely lower the count of the second.
    map->addLandmarkObservation(1, 30, 0);
    map->addLandmarkObservation(1, 31, 0);
    map->addLandmarkObservation(2, 31, 0);
    map->addLoopClosure(1, 2);
    map->addLoopClosure(2, 1);
    map->addKeyFramePrior(1);
    map->addFrameKeyPoints(1);
    map->addRollingShutterMotion(1);
    map->addSpeedAndBias(1);

    map->removeKeyFrame(1, false);
    EXPECT_FALSE(map->hasLandmark(30)); // seen by key frame 1 only
    EXPECT_TRUE(map->hasLandmark(31));
    EXPECT_EQ(map->landmarkObservationCount(31), 1u);
    // Closures go in both directions, whether the removed key frame is their start or their end.
    EXPECT_FALSE(map->hasLoopClosure(1, 2));
    EXPECT_FALSE(map->hasLoopClosure(2, 1));
    EXPECT_TRUE(map->keyFramePriors(1).empty());
    EXPECT_FALSE(map->hasFrameKeyPoints(1));
    EXPECT_FALSE(map->hasRollingShutterMotion(1));
    EXPECT_FALSE(map->hasSpeedAndBias(1));
    // The observation list itself is gone, so asking for it throws instead of giving an empty
    // list. The priors above do give an empty list.
    EXPECT_EQ(messageOf<std::out_of_range>([&] { map->observedMapPointIds(1); }), "invalid unordered_map<K, T> key");
}

} // namespace
