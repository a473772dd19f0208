/*
 * Runs the ICP registration on synthetic rooms whose true poses are known. A test places key
 * frames in a small map, each with an estimated pose and a cloud sampled from the pose it really
 * had, sets the parameters, builds an ICP on the map's search and looks at the result, the
 * warnings or the exception. Where estimate and truth differ, the registration has to recover the
 * difference from the clouds alone. Acceptance limits are mostly tested from both sides, with a
 * setting that just passes and one that just fails.
 */
#include "slam/registration/icp.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/mapping/map_search.h"
#include "slam/pointmatch/synthetic_clouds.h"
#include "support/exception_message.h"
#include "util/sensors/point_cloud.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

// Builds a key-frame-to-world pose turned about the vertical axis only, which is the one rotation
// a 4 DoF registration may correct.
util::SE3d pose(double yawDegrees, const Eigen::Vector3d &position) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(yawDegrees * M_PI / 180.0, Eigen::Vector3d::UnitZ()));
    return util::SE3d::fromTranslationQuaternion(position, q);
}

using test_clouds::cloudSeenFrom;

// A map with its search, and a helper that fills it. Tests declare it before the ICP that is built
// on the search, so the ICP is destroyed first.
struct IcpMap {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    std::unique_ptr<slam::MapSearch> search = slam::MapSearch::build();

    // Key frame `id` following id - 1 (when stored) with an odometry link
    // made from the two estimated poses.
    slam::KeyFrame &add(int id, const util::SE3d &estimatedPose, std::shared_ptr<util::PointCloud> cloud,
                        double time = 100.0) {
        slam::KeyFrame &k = map->addKeyFrame(id);
        k.pose = estimatedPose;
        k.time = time;
        k.pointCloud = std::move(cloud);
        // The first key frame has no predecessor and gets no link; the same holds after a gap, as
        // for id 20 when 19 is not stored. Key frames therefore have to be added in ascending
        // order to be chained.
        if (slam::KeyFrame *previous = map->findKeyFrame(id - 1, false)) {
            k.previous = previous;
            slam::OdometryLink &link = map->addOdometryLink(previous->id, id);
            link.kind = slam::OdometryLink::RELATIVE_POSE;
            // This maps the previous key frame's coordinates into the new one's, the inverse of
            // the direction in which the tests read an ICP result (second frame into first).
            link.relativePose = estimatedPose.inverse() * previous->pose;
            link.weights.fill(1.0f);
        }
        // The reference is to the map's own key frame, which lets a test replace its cloud or pose
        // after adding it.
        return k;
    }
};

// The angle between the two rotations, from 0 to 180 degrees, whatever the signs of the
// quaternions.
double angleDegrees(const util::SE3d &a, const util::SE3d &b) {
    return a.rotation().angularDistance(b.rotation()) * 180.0 / M_PI;
}

// All zeros: the tests calling compute() directly check acceptance and pose, not the weights.
const float WEIGHTS[18] = {};

TEST(Icp, RefinesADisturbedOdometryLinkInFourDof) {
    const test_clouds::Surfaces room = test_clouds::room();
    const util::SE3d first = pose(10.0, {2.0, 1.5, 1.0});
    const util::SE3d second = first * pose(5.0, {0.3, 0.1, 0.0});
    // The odometry is 5 cm and 2 degrees of yaw off.
    util::SE3d disturbed = pose(2.0, {0, 0, 0}) * second;
    // Turning second about the world origin by 2 degrees also swings its position, about 2.8 m
    // out, by some 10 cm. So only the rotation of the product is kept and the position is set
    // apart: (0.03, 0.04, 0) is exactly 5 cm long.
    disturbed = util::SE3d::fromTranslationQuaternion(second.translation() + Eigen::Vector3d(0.03, 0.04, 0.0),
                                                      disturbed.rotation());
    IcpMap m;
    const slam::KeyFrame &a = m.add(1, first, cloudSeenFrom(room, first));
    // The pose is the disturbed one but the cloud is seen from the true one. This mismatch is what
    // the registration must find.
    const slam::KeyFrame &b = m.add(2, disturbed, cloudSeenFrom(room, second));
    odometry::Parameters parameters;
    auto icp = slam::ICP::build(parameters, *m.search);
    const slam::ICP::Result result = icp->refineVioTransform(*m.map, a, b);
    ASSERT_TRUE(result.ok);
    const util::SE3d truth = first.inverse() * second;
    // Both limits are a tenth of the disturbance: 5 mm of 5 cm here and 0.2 of 2 degrees below.
    EXPECT_LT((result.pose.translation() - truth.translation()).norm(), 0.005);
    EXPECT_LT(angleDegrees(result.pose, truth), 0.2);
    // The starting guess must be the link's relative pose, inverted; since add() made that link
    // from the estimates, it equals first.inverse() * disturbed up to rounding.
    EXPECT_LT((result.initialPose.translation() - (first.inverse() * disturbed).translation()).norm(), 1e-12);
    // The 1 comes from the link, whose weights add() filled with ones.
    EXPECT_EQ(result.weights[0], 1.0f);
}

TEST(Icp, AcceptanceNeedsTheMinimumOverlapAndShape) {
    const test_clouds::Surfaces room = test_clouds::room();
    test_clouds::Surfaces left, right;
    for (std::size_t i = 0; i < room.points.size(); ++i) {
        test_clouds::Surfaces &side = room.points[i].x() < 2.5f ? left : right;
        // Points with x between 1.5 and 2.5 go to both sides: here to the right one, and below to
        // the left one through side. Left then spans 0 to 2.5 m and right 1.5 to 4 m, sharing a 1
        // m strip.
        if (room.points[i].x() < 2.5f && room.points[i].x() > 1.5f) {
            right.points.push_back(room.points[i]);
            right.normals.push_back(room.normals[i]);
        }
        side.points.push_back(room.points[i]);
        side.normals.push_back(room.normals[i]);
    }
    const util::SE3d here = pose(0.0, {2.0, 1.5, 1.0});
    struct Case {
        float minOverlap;
        float minEigenRatio;
        bool ok;
    };
    // The geometry stays the same and one limit is tightened at a time. On the floor the shared
    // strip is 1 m of each side's 2.5 m, about 0.4, which lies well between the minimum overlaps
    // 0.1 and 0.9. The last case keeps the overlap limit that passed, so only the shape limit can
    // refuse it.
    const std::vector<Case> cases = {{0.1f, 0.0f, true}, {0.9f, 0.0f, false}, {0.1f, 0.99f, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.minOverlap << " " << c.minEigenRatio);
        IcpMap m;
        const slam::KeyFrame &a = m.add(1, here, cloudSeenFrom(left, here));
        const slam::KeyFrame &b = m.add(2, here, cloudSeenFrom(right, here));
        odometry::Parameters parameters;
        auto icp = slam::ICP::build(parameters, *m.search);
        EXPECT_EQ(icp->compute(a, b, WEIGHTS, c.minOverlap, c.minEigenRatio, false).ok, c.ok);
    }
}

TEST(Icp, TheCacheDropsTheSmallestIdBeyondItsSize) {
    const test_clouds::Surfaces room = test_clouds::room(0.1f);
    const util::SE3d here = pose(0.0, {2.0, 1.5, 1.0});
    struct Case {
        bool cache;
        unsigned size;
        // Whether key frame 1's first cloud is still used after it changed.
        bool staleCloudUsed;
    };
    // Size 2 holds both clouds. With size 1, storing key frame 2 pushes out key frame 1, the
    // smaller id, so its changed cloud is converted again. Size 0 must still keep key frame 1, so
    // it does not mean room for none. Without caching the size has no effect and the new cloud is
    // read.
    const std::vector<Case> cases = {{true, 0, true}, {true, 2, true}, {true, 1, false}, {false, 200, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cache << " " << c.size);
        IcpMap m;
        slam::KeyFrame &a = m.add(1, here, cloudSeenFrom(room, here));
        const slam::KeyFrame &b = m.add(2, here, cloudSeenFrom(room, here));
        odometry::Parameters parameters;
        parameters.slam.icpKeepKeyFrameClouds = c.cache;
        parameters.slam.maxKeyFrames = c.size;
        auto icp = slam::ICP::build(parameters, *m.search);
        // This first run must succeed, as it is what puts the original clouds into the cache.
        ASSERT_TRUE(icp->compute(a, b, WEIGHTS, 0.1f, 0.0f, false).ok);
        // Too few points to register, if converted again.
        a.pointCloud = cloudSeenFrom(test_clouds::room(1.0f), here);
        // A spacing of 1 m leaves 12 + 6 + 8 + 6 = 32 points, the box faces rounding to none,
        // against 3332 before. Success therefore means the old cloud was used.
        EXPECT_EQ(icp->compute(a, b, WEIGHTS, 0.1f, 0.0f, false).ok, c.staleCloudUsed);
    }
}

TEST(Icp, CloudsWithoutNeededNormalsAreRefused) {
    const test_clouds::Surfaces room = test_clouds::room(0.1f);
    const util::SE3d here = pose(0.0, {2.0, 1.5, 1.0});
    auto partial = cloudSeenFrom(room, here);
    // Fewer normals than points: the cloud is neither without normals nor complete.
    partial->normals.resize(5);
    struct Case {
        bool pointToPlane;
        float angle;
        bool computeNormals;
        std::shared_ptr<util::PointCloud> cloud;
        std::string error;
    };
    // Normals are needed by the point-to-plane error and, even for point-to-point, by an angle
    // limit above 0. With computing off, a partial set is reported just like a missing one. With
    // computing on, a missing set is filled in, but a partial one is still refused by its count
    // instead of being replaced. Point-to-point without an angle limit runs on bare points.
    const std::vector<Case> cases = {
        {true, 0.78f, false, cloudSeenFrom(room, here, false),
         "Orvanta error: Point to plane error minimizer requires normals: -pointCloudNormalsEnabled"},
        {true, 0.0f, false, partial,
         "Orvanta error: Point to plane error minimizer requires normals: -pointCloudNormalsEnabled"},
        {false, 0.78f, false, cloudSeenFrom(room, here, false),
         "Orvanta error: Using icpMaxCorrespondenceAngle > 0 requires normals: -pointCloudNormalsEnabled"},
        {true, 0.78f, true, partial,
         "Orvanta error: point cloud has 5 normals for " + std::to_string(room.points.size()) + " points"},
        {false, 0.0f, false, cloudSeenFrom(room, here, false), "<no exception>"},
        {true, 0.78f, true, cloudSeenFrom(room, here, false), "<no exception>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        IcpMap m;
        // Both key frames share one cloud, so the expected error does not depend on which is
        // converted first.
        const slam::KeyFrame &a = m.add(1, here, c.cloud);
        const slam::KeyFrame &b = m.add(2, here, c.cloud);
        odometry::Parameters parameters;
        parameters.slam.icpPointToPlane = c.pointToPlane;
        parameters.slam.icpMaxNormalAngle = c.angle;
        parameters.slam.icpComputeNormals = c.computeNormals;
        auto icp = slam::ICP::build(parameters, *m.search);
        EXPECT_EQ(errorOf([&] { icp->compute(a, b, WEIGHTS, 0.1f, 0.0f, false); }), c.error);
    }
}

TEST(Icp, ComputedNormalsRegisterACloudThatHasNone) {
    const test_clouds::Surfaces room = test_clouds::room(0.03f);
    const util::SE3d first = pose(0.0, {2.0, 1.5, 1.0});
    const util::SE3d second = pose(1.0, {2.05, 1.5, 1.0});
    IcpMap m;
    const slam::KeyFrame &a = m.add(1, first, cloudSeenFrom(room, first, false));
    // The estimate is off by 1 degree and 2 cm in the key frame's own axes, while the cloud comes
    // from the true pose. The 1 cm limit below thus fails if the initial guess is returned
    // unchanged.
    const slam::KeyFrame &b = m.add(2, second * pose(1.0, {0.02, 0, 0}), cloudSeenFrom(room, second, false));
    odometry::Parameters parameters;
    parameters.slam.icpComputeNormals = true;
    parameters.slam.icpNormalsMaxDist = 0.3f;
    auto icp = slam::ICP::build(parameters, *m.search);
    const slam::ICP::Result result = icp->compute(a, b, WEIGHTS, 0.3f, 0.1f, false);
    ASSERT_TRUE(result.ok);
    EXPECT_LT((result.pose.translation() - (first.inverse() * second).translation()).norm(), 0.01);
}

TEST(Icp, MinimumPointCountIsInclusiveAndSilent) {
    const test_clouds::Surfaces room = test_clouds::room(0.1f);
    const util::SE3d here = pose(0.0, {2.0, 1.5, 1.0});
    for (const unsigned extra : {0u, 1u}) {
        IcpMap m;
        const slam::KeyFrame &a = m.add(1, here, cloudSeenFrom(room, here));
        const slam::KeyFrame &b = m.add(2, here, cloudSeenFrom(room, here));
        odometry::Parameters parameters;
        // A leaf of 0 turns the octree filter off, so the number of points reaching the minimum
        // check is exactly the room's 3332. A minimum of 3332 passes and 3333 is refused.
        parameters.slam.icpOctreeMaxSizeByNode = 0.0f;
        parameters.slam.icpMinPoints = static_cast<unsigned>(room.points.size()) + extra;
        auto icp = slam::ICP::build(parameters, *m.search);
        testing::internal::CaptureStderr();
        const bool ok = icp->compute(a, b, WEIGHTS, 0.1f, 0.0f, false).ok;
        // Too few points are reported through ok alone, without a warning.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(ok, extra == 0);
    }
}

TEST(Icp, WarningsOfFourDofPointToPointAndOfBrokenPoses) {
    const test_clouds::Surfaces room = test_clouds::room(0.1f);
    const util::SE3d here = pose(0.0, {2.0, 1.5, 1.0});
    IcpMap m;
    const slam::KeyFrame &a = m.add(1, here, cloudSeenFrom(room, here));
    slam::KeyFrame &b = m.add(2, here, cloudSeenFrom(room, here));
    odometry::Parameters parameters;
    parameters.slam.icpPointToPlane = false;
    auto icp = slam::ICP::build(parameters, *m.search);
    const std::string fourDof = "Orvanta WARN: 4 DoF is not available for point to point point ICP, using 6DoF.\n";
    testing::internal::CaptureStderr();
    icp->refineVioTransform(*m.map, a, b);
    icp->refineVioTransform(*m.map, a, b);
    // Comparing the whole output shows that the warning is repeated on each call, not just given
    // once, and that nothing else is printed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), fourDof + fourDof);

    // Only the translation is broken; the rotation stays valid. compute() takes its first guess
    // from the key frames' poses, so the NaN reaches the transformation of the cloud.
    b.pose = util::SE3d::fromTranslationQuaternion(Eigen::Vector3d::Constant(std::nan("")), here.rotation());
    testing::internal::CaptureStderr();
    icp->compute(a, b, WEIGHTS, 0.1f, 0.0f, false);
    const std::string output = testing::internal::GetCapturedStderr();
    // The two messages are searched for rather than compared with the whole output, because the
    // second goes on with the transformation itself.
    EXPECT_NE(output.find("Orvanta WARN: ICP::applyTransformation(): transformation is not a valid rigid "
                          "transformation! Projecting onto an orthogonal basis.\n"),
              std::string::npos);
    EXPECT_NE(output.find("Orvanta WARN: ICP::applyTransformation() failed! Invalid transformation: "),
              std::string::npos);
}

TEST(Icp, SpectralDecompositionIsRefusedWhenBuilt) {
    auto search = slam::MapSearch::build();
    odometry::Parameters parameters;
    parameters.slam.icpSpectralDecomposition = true;
    // The option is refused while building, before there is a key frame or cloud, and the message
    // names the parameter to clear.
    EXPECT_EQ(errorOf([&] { slam::ICP::build(parameters, *search); }),
              "Orvanta error: SpectralDecompositionDataPointsFilter is not available in this build: clear "
              "icpSpectralDecomposition");
}

TEST(Icp, ProximityDetectionSkipsRecentKeyFramesAndWaitsItsInterval) {
    const test_clouds::Surfaces room = test_clouds::room(0.08f);
    const util::SE3d here = pose(0.0, {2.0, 1.5, 1.0});
    const util::SE3d far = pose(0.0, {12.0, 1.5, 1.0});
    IcpMap m;
    // Key frame 1 sees another room, 10 m away.
    const test_clouds::Surfaces otherRoom =
        test_clouds::moved(room, test_clouds::transform(Eigen::Matrix3f::Identity(), {10.0f, 0.0f, 0.0f}));
    // Room and key frame are both shifted by 10 m, so the cloud in its own frame is practically
    // the same as the others'. It would register well, and only the distance between the poses
    // rules it out.
    m.add(1, far, cloudSeenFrom(otherRoom, far), 10.0);
    // The estimate is 2 cm and half a degree off while the cloud is seen from here, so the refined
    // result may differ from the estimated relative pose by about 2 cm. The 5 cm limit below
    // allows for that.
    const slam::KeyFrame &second = m.add(2, here * pose(0.5, {0.02, 0, 0}), cloudSeenFrom(room, here), 20.0);
    m.add(3, here, cloudSeenFrom(room, here), 30.0);
    m.add(4, here, cloudSeenFrom(room, here), 40.0);
    const slam::KeyFrame &current = m.add(5, here, cloudSeenFrom(room, here), 50.0);
    odometry::Parameters parameters;
    parameters.slam.icpProximityExcludeNewest = 2;
    parameters.slam.icpProximityNeighbours = 1;
    auto icp = slam::ICP::build(parameters, *m.search);
    const slam::KeyFrame *candidate = nullptr;
    const slam::ICP::Result result = icp->proximityDetection(*m.map, candidate, current);
    // 3 and 4 are recent, 1 is too far, 5 is the key frame itself.
    ASSERT_TRUE(candidate);
    ASSERT_EQ(candidate->id, 2);
    ASSERT_TRUE(result.ok);
    EXPECT_LT((result.pose.translation() - (second.pose.inverse() * current.pose).translation()).norm(), 0.05);
    // Within 5 s of that success nothing is searched.
    slam::KeyFrame &soon = m.add(6, here, cloudSeenFrom(room, here), 54.9);
    // The candidate starts at a recognisable pointer instead of null, to show that a call made too
    // early, 4.9 s after the success at 50, leaves it alone.
    const slam::KeyFrame *untouched = &soon;
    EXPECT_FALSE(icp->proximityDetection(*m.map, untouched, soon).ok);
    EXPECT_EQ(untouched, &soon);
}

TEST(Icp, NeighbourhoodCloudsTakeHalfTheCountOnEachSide) {
    // Key frames 1..12 at one place, each seeing one 1/3 m band of the
    // room; key frame 20 sees every other point of the whole room, fewer
    // points than the merged bands, so the overlap is the share of its
    // points matched. With trimming off and exact point matches, that is
    // the share of bands merged around key frame 6: 5 before and 5 after
    // make 11 of 12.
    const test_clouds::Surfaces room = test_clouds::room(0.08f);
    const util::SE3d here = pose(0.0, {2.0, 1.5, 1.0});
    const auto bandOf = [](const Eigen::Vector3f &p) {
        // Band 0 covers x from 0 to 1/3 m, and x = 1.1 falls into band 3. The wall at x = 4 would
        // give 12, so it is clamped into the last band. x must not be negative, as it is converted
        // to an unsigned index.
        return std::min<std::size_t>(11, static_cast<std::size_t>(p.x() * 3.0f));
    };
    std::vector<test_clouds::Surfaces> bands(12);
    for (std::size_t i = 0; i < room.points.size(); ++i) {
        bands[bandOf(room.points[i])].points.push_back(room.points[i]);
        bands[bandOf(room.points[i])].normals.push_back(room.normals[i]);
    }
    test_clouds::Surfaces everyOther;
    int inFirstEleven = 0;
    for (std::size_t i = 0; i < room.points.size(); i += 2) {
        everyOther.points.push_back(room.points[i]);
        everyOther.normals.push_back(room.normals[i]);
        if (bandOf(room.points[i]) < 11) ++inFirstEleven;
    }
    // The last band holds a whole wall: far more than a twelfth.
    const float share = static_cast<float>(inFirstEleven) / static_cast<float>(everyOther.points.size());
    struct Case {
        float minOverlap;
        bool ok;
    };
    // The margin of 0.005 is about 13 of some 2600 points, enough for a few matches across a
    // band's edge. A single plain band holds about 5 percent of the points, so merging one too few
    // fails the first case, and merging the twelfth as well fails the second.
    for (const Case &c : std::vector<Case>{{share - 0.005f, true}, {share + 0.005f, false}}) {
        SCOPED_TRACE(c.minOverlap);
        IcpMap m;
        for (int id = 1; id <= 12; ++id) m.add(id, here, cloudSeenFrom(bands[static_cast<std::size_t>(id - 1)], here));
        const slam::KeyFrame &whole = m.add(20, here, cloudSeenFrom(everyOther, here));
        odometry::Parameters parameters;
        // No filtering, no trimming and a matching distance of 1 cm keep the overlap a plain count
        // of points that find their own copy. The conditioning limit of 0 leaves the overlap as
        // the deciding limit.
        parameters.slam.icpOctreeMaxSizeByNode = 0.0f;
        parameters.slam.icpTrimRatio = 1.0f;
        parameters.slam.icpMatcherMaxDist = 0.01f;
        parameters.slam.icpLoopClosureCount = 10;
        parameters.slam.icpLoopClosureMinOverlap = c.minOverlap;
        parameters.slam.icpLoopClosureMinConditioning = 0.0f;
        auto icp = slam::ICP::build(parameters, *m.search);
        EXPECT_EQ(icp->refineLoopClosureTransform(*m.map, m.map->keyFrame(6, false), whole, whole.pose).ok, c.ok);
    }
}

TEST(Icp, OctreeFilteringStartsAtAMillimetreLeaf) {
    // Pairs of points 0.5 mm apart: a 1 mm leaf merges them, 0.9 mm does
    // not filter at all, and the minimum point count tells the two apart.
    const test_clouds::Surfaces room = test_clouds::room(0.1f);
    test_clouds::Surfaces doubled = room;
    for (std::size_t i = 0; i < room.points.size(); ++i) {
        doubled.points.push_back(room.points[i] + Eigen::Vector3f(0.0005f, 0.0f, 0.0f));
        doubled.normals.push_back(room.normals[i]);
    }
    const util::SE3d here = pose(0.0, {2.0, 1.5, 1.0});
    for (const float leaf : {0.001f, 0.0009f}) {
        SCOPED_TRACE(leaf);
        IcpMap m;
        const slam::KeyFrame &a = m.add(1, here, cloudSeenFrom(doubled, here));
        const slam::KeyFrame &b = m.add(2, here, cloudSeenFrom(doubled, here));
        odometry::Parameters parameters;
        parameters.slam.icpOctreeMaxSizeByNode = leaf;
        // The minimum is the full doubled count, 6664. Merging even one pair falls below it and is
        // refused, while an unfiltered cloud meets it exactly.
        parameters.slam.icpMinPoints = static_cast<unsigned>(doubled.points.size());
        auto icp = slam::ICP::build(parameters, *m.search);
        // Both sides come from the same float literal, so the comparison is exact: false for the 1
        // mm leaf, true for 0.9 mm.
        EXPECT_EQ(icp->compute(a, b, WEIGHTS, 0.1f, 0.0f, false).ok, leaf < 0.001f);
    }
}

TEST(Icp, AnOverlapEqualToTheMinimumIsAccepted) {
    // Identical clouds without trimming overlap exactly 1.
    const test_clouds::Surfaces room = test_clouds::room(0.1f);
    const util::SE3d here = pose(0.0, {2.0, 1.5, 1.0});
    IcpMap m;
    const slam::KeyFrame &a = m.add(1, here, cloudSeenFrom(room, here));
    const slam::KeyFrame &b = m.add(2, here, cloudSeenFrom(room, here));
    odometry::Parameters parameters;
    // Keeping all matches lets the overlap reach 1; trimming would discard some and lower it.
    parameters.slam.icpTrimRatio = 1.0f;
    auto icp = slam::ICP::build(parameters, *m.search);
    EXPECT_TRUE(icp->compute(a, b, WEIGHTS, 1.0f, 0.0f, false).ok);
    // The next float above 1 is the smallest minimum that a full overlap cannot meet, so the two
    // calls fix the comparison as "at least".
    EXPECT_FALSE(icp->compute(a, b, WEIGHTS, std::nextafter(1.0f, 2.0f), 0.0f, false).ok);
}

} // namespace
