/*
 * Runs the outlier rejection on synthetic tracks of one-camera and multi-camera rigs and checks
 * which tracks are marked and which model decided. A Scene holds rig, motion, tracks, overlapping
 * camera pairs and parameters; add appends tracks, corrupt displaces some of them, and run builds
 * a pipeline and hands it everything. The verdict comes back in two ways: as statuses in the
 * current tracks, one per view, and as the pipeline's result with model and inlier count. Motion
 * has to be set before tracks are added, and parameters before the pipeline is built.
 */
#include "tracker/ransac/track_ransac.h"

#include "parameters/parameters.h"
#include "track_scene.h"
#include "tracker/ransac/track_ransac_decision.h"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>

#include <set>

namespace {

using tracker::Feature;
using tracker::RansacPipeline;
using Model = RansacPipeline::Model;
using track_scene::Tracks;

constexpr std::int32_t OK = Feature::TRACKED;
constexpr std::int32_t OUT = Feature::OUTLIER;

// Moves the current view-`view` point of every listed track (by previous
// order) 15 px up or down, across the epipolar lines of the sideways motion.
void corrupt(Tracks &tracks, const std::vector<std::size_t> &which, int view = 0) {
    // The direction alternates, so the displaced tracks do not share one common shift that a model
    // could explain.
    for (std::size_t k = 0; k < which.size(); ++k) {
        // The indices in `which` count previous tracks; the list in tracks.indices leads from
        // there to the matching current track.
        tracks.setCurrentPoint(tracks.indices[which[k]], view, 2, k % 2 ? 15.0f : -15.0f);
    }
}

std::vector<std::int32_t> statusesExcept(std::size_t n, const std::vector<std::size_t> &outliers,
                                         std::int32_t others = OK) {
    std::vector<std::int32_t> statuses(n, others);
    for (const std::size_t i : outliers) statuses[i] = OUT;
    return statuses;
}

// The end is excluded: range(10, 30) gives 20 indices, 10 to 29.
std::vector<std::size_t> range(std::size_t first, std::size_t end) {
    std::vector<std::size_t> r;
    for (std::size_t i = first; i < end; ++i) r.push_back(i);
    return r;
}

// The random source starts from a fixed seed, so scenes built by the same steps contain the same
// tracks.
struct Scene {
    track_scene::Rig rig;
    track_scene::Motion motion = track_scene::generalMotion();
    Tracks tracks;
    std::vector<tracker::RansacCameraPair> overlaps;
    odometry::Parameters parameters;
    track_scene::Random random{21};

    explicit Scene(track_scene::Rig r) : rig(std::move(r)) {}

    // Appends tracks seen by camera a, and also by camera b unless it is -1. Numbering continues
    // across calls, so after add(20, 0, 1) the next track has index 20. The points are made with
    // the motion set at this moment.
    void add(int count, int a, int b = -1) { track_scene::addTracks(random, rig, motion, count, a, b, tracks); }

    // Returns the pipeline because model, inlier count and statuses of the estimation are read
    // from it afterwards.
    std::unique_ptr<RansacPipeline> run(const tracker::RansacCameraPoses *poses = nullptr) {
        auto pipeline = RansacPipeline::build(parameters);
        runWith(*pipeline, poses);
        return pipeline;
    }
    void runWith(RansacPipeline &pipeline, const tracker::RansacCameraPoses *poses = nullptr) {
        const std::vector<tracker::RansacFrame> frames = rig.frames();
        // The same frames serve as previous and current ones, as the cameras do not change between
        // the two times. The tracks are changed in place.
        pipeline.rejectOutliers(tracks.previous, tracks.current, tracks.indices, frames, frames, overlaps, poses);
    }
};

TEST(TwoViewDecision, WeighsRotationAgainstRelativePose) {
    const odometry::ParametersTracker defaults;
    struct Case {
        bool rotationOk;
        std::uint64_t rotationInliers;
        bool relativeOk;
        std::uint64_t relativeInliers;
        Model expected;
    };
    // Out of 110 candidates a model needs at least 11 inliers, and rotation wins if it has more
    // than 0.9 times those of the relative pose. The minimum comes first: for 10 against 11 the
    // ratio alone would favour rotation, as 10 > 9.9, but 10 inliers are too few and the relative
    // pose is chosen.
    const Case cases[] = {
        {true, 95, true, 100, Model::ROTATION}, // 95 > 0.9 × 100
        {true, 90, true, 100, Model::RELATIVE_POSE}, // not strictly more
        {true, 80, true, 100, Model::RELATIVE_POSE}, {false, 0, true, 100, Model::RELATIVE_POSE},
        {true, 80, false, 0, Model::ROTATION},       {true, 10, true, 10, Model::NONE}, // both below 10 % of 110
        {true, 11, true, 10, Model::ROTATION}, // exactly 10 % counts
        {true, 10, true, 11, Model::RELATIVE_POSE},  {false, 0, false, 0, Model::NONE},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tracker::chooseTwoViewModel(c.rotationOk, c.rotationInliers, c.relativeOk, c.relativeInliers, 110,
                                              defaults),
                  c.expected)
            << c.rotationInliers << " rotation vs " << c.relativeInliers << " relative-pose inliers";
    }
    EXPECT_TRUE(tracker::rotationDominates(100, 110, defaults));
    // 99 of 110 is exactly 0.9 and not enough; the share has to be greater.
    EXPECT_FALSE(tracker::rotationDominates(99, 110, defaults));
}

TEST(TrackRansac, PureRotationDecidesWithoutRelativePose) {
    Scene scene(track_scene::monoRig());
    // Without translation there is no parallax, so one rotation explains the 97 untouched tracks.
    // That is more than 0.9 of 100, and the relative pose need not be tried.
    scene.motion = track_scene::rotationOnly();
    scene.add(100, 0);
    corrupt(scene.tracks, {3, 50, 97});
    const auto pipeline = scene.run();
    EXPECT_EQ(scene.tracks.statuses(0), statusesExcept(100, {3, 50, 97}));
    EXPECT_EQ(pipeline->result().model, Model::ROTATION);
    EXPECT_EQ(pipeline->result().inlierCount, 97u);
}

TEST(TrackRansac, GeneralMotionDecidesByRelativePose) {
    Scene scene(track_scene::monoRig());
    scene.add(100, 0);
    const std::vector<std::size_t> outliers = range(10, 30);
    corrupt(scene.tracks, outliers);
    const auto pipeline = scene.run();
    EXPECT_EQ(scene.tracks.statuses(0), statusesExcept(100, outliers));
    EXPECT_EQ(pipeline->result().model, Model::RELATIVE_POSE);
    // 100 tracks less the 20 displaced ones, 10 to 29.
    EXPECT_EQ(pipeline->result().inlierCount, 80u);
}

TEST(TrackRansac, EssentialMatrixPathMatchesOpenCv) {
    Scene scene(track_scene::monoRig());
    scene.parameters.tracker.useFivePointRansac = false;
    scene.add(60, 0);
    corrupt(scene.tracks, range(0, 12));
    // Tracks 0..11 of the pipeline's candidate order are the current list
    // reversed; build OpenCV's input in the pipeline's order.
    std::vector<cv::Point2d> previous, current;
    // The order matters because random samples pick points by position: the same points in another
    // order would give other samples and possibly another mask.
    for (std::size_t j = 0; j < scene.tracks.previous.size(); ++j) {
        const Feature::Point a = scene.tracks.previous[j].point[0];
        const Feature::Point b = scene.tracks.current[scene.tracks.indices[j]].point[0];
        Eigen::Vector2d na, nb;
        ASSERT_TRUE(scene.rig.cameras[0]->pixelToNormalized(Eigen::Vector2d(a.x, a.y), na));
        ASSERT_TRUE(scene.rig.cameras[0]->pixelToNormalized(Eigen::Vector2d(b.x, b.y), nb));
        previous.emplace_back(na.x(), na.y());
        current.emplace_back(nb.x(), nb.y());
    }
    const odometry::ParametersTracker &p = scene.parameters.tracker;
    cv::Mat mask;
    // The points are already normalised, hence focal length 1 and principal point (0, 0). The
    // threshold is therefore in normalised units too, not in pixels.
    cv::findEssentialMat(previous, current, 1.0, cv::Point2d(0, 0), cv::RANSAC, p.essentialMatrixConfidence,
                         p.essentialMatrixThreshold, p.essentialMatrixMaxIterations, mask);
    std::vector<std::int32_t> expected;
    for (int k = 0; k < mask.rows; ++k) expected.push_back(mask.at<std::uint8_t>(k) ? OK : OUT);

    const auto pipeline = scene.run();
    ASSERT_EQ(pipeline->result().model, Model::RELATIVE_POSE);
    EXPECT_EQ(pipeline->result().statuses, expected);
    EXPECT_EQ(scene.tracks.statuses(0), expected);
    // Agreement with OpenCV alone would also hold if both were wrong, so the labels are compared
    // with the displaced tracks as well.
    EXPECT_EQ(scene.tracks.statuses(0), statusesExcept(60, range(0, 12)));
}

TEST(TrackRansac, EssentialMatrixPathNeedsFivePoints) {
    Scene scene(track_scene::monoRig());
    scene.parameters.tracker.useFivePointRansac = false;
    scene.motion = track_scene::rotationOnly();
    scene.add(4, 0);
    // One outlier: with two, two against two would be a tie that only the
    // draws decide.
    corrupt(scene.tracks, {0});
    // Three rotation inliers of four do not dominate, so the relative pose is
    // tried, but four points are too few to hand to OpenCV.
    const auto pipeline = scene.run();
    // Three of four is 0.75, short of dominating. As the relative pose then fails for lack of
    // points, the rotation is taken after all and its labels stand.
    EXPECT_EQ(pipeline->result().model, Model::ROTATION);
    EXPECT_EQ(scene.tracks.statuses(0), statusesExcept(4, {0}));
}

TEST(TrackRansac, NothingChangesWithEveryCheckOff) {
    Scene scene(track_scene::stereoRig());
    scene.parameters.tracker.monoRansac = false;
    scene.parameters.tracker.stereoPoseRansac = false;
    scene.parameters.tracker.stereoUprightRansac = false;
    scene.add(20, 0, 1);
    scene.add(20, 1);
    scene.overlaps = {{0, 1}};
    corrupt(scene.tracks, range(0, 30));
    // Recorded after the displacement and before the run, so the comparison shows that even
    // clearly wrong tracks keep their status when all three checks are off.
    const std::vector<std::int32_t> view0 = scene.tracks.statuses(0), view1 = scene.tracks.statuses(1);
    scene.run();
    EXPECT_EQ(scene.tracks.statuses(0), view0);
    EXPECT_EQ(scene.tracks.statuses(1), view1);
}

TEST(TrackRansac, StereoTracksByAbsolutePose) {
    Scene scene(track_scene::stereoRig());
    scene.add(40, 0, 1);
    scene.overlaps = {{0, 1}};
    const std::vector<std::size_t> outliers = {2, 7, 11, 19, 23, 31, 38};
    // Only the points in view 0 are moved, yet both views are marked below: a stereo track is
    // accepted or rejected as a whole.
    corrupt(scene.tracks, outliers);
    const auto pipeline = scene.run();
    EXPECT_EQ(scene.tracks.statuses(0), statusesExcept(40, outliers));
    EXPECT_EQ(scene.tracks.statuses(1), statusesExcept(40, outliers));
    EXPECT_EQ(pipeline->result().model, Model::ABSOLUTE_POSE);
    EXPECT_EQ(pipeline->result().inlierCount, 33u);
}

TEST(TrackRansac, StereoPairWithTooFewTriangulableTracksIsRejected) {
    Scene scene(track_scene::stereoRig());
    scene.add(4, 0, 1);
    scene.overlaps = {{0, 1}};
    // Two tracks whose previous second-camera point makes the rays diverge.
    for (const std::size_t j : {1, 2}) scene.tracks.previous[j].point[1].x = 639;
    const auto pipeline = scene.run();
    // Two tracks remain usable, fewer than the three points a pose sample needs. The whole pair is
    // then rejected, including the two tracks that were fine, and no model is reported.
    EXPECT_EQ(scene.tracks.statuses(0), statusesExcept(4, range(0, 4)));
    EXPECT_EQ(scene.tracks.statuses(1), statusesExcept(4, range(0, 4)));
    EXPECT_EQ(pipeline->result().model, Model::NONE);
}

TEST(TrackRansac, StereoPairWithoutAnyPoseCandidateIsRejected) {
    // Points on one line give the three-point solver nothing; the score of
    // the pose handed in then decides, and a zeroed pose explains no track.
    Scene scene(track_scene::stereoRig());
    std::vector<Eigen::Vector3d> line;
    // Each coordinate is linear in i, so the twelve points lie on one line.
    for (int i = 0; i < 12; ++i) line.emplace_back(4 + 0.2 * i, 0.5 - 0.05 * i, 0.1 * i - 0.4);
    track_scene::addPointTracks(scene.rig, scene.motion, line, 0, 1, scene.tracks);
    scene.overlaps = {{0, 1}};
    const auto pipeline = scene.run();
    EXPECT_EQ(scene.tracks.statuses(0), statusesExcept(12, range(0, 12)));
    EXPECT_EQ(scene.tracks.statuses(1), statusesExcept(12, range(0, 12)));
    // Unlike a pair with too few tracks, this one did reach the estimation, so the model is the
    // absolute pose, with zero inliers.
    EXPECT_EQ(pipeline->result().model, Model::ABSOLUTE_POSE);
    EXPECT_EQ(pipeline->result().inlierCount, 0u);
}

TEST(TrackRansac, WithoutSingleCameraCheckOnlyStereoTracksSurvive) {
    Scene scene(track_scene::stereoRig());
    scene.parameters.tracker.monoRansac = false;
    scene.add(20, 0, 1);
    scene.add(10, 0);
    scene.add(10, 1);
    scene.overlaps = {{0, 1}};
    scene.run();
    // Tracks 20 to 29 are seen by camera 0 alone and 30 to 39 by camera 1 alone. With the
    // single-camera check off they cannot be confirmed and are rejected, although none was
    // displaced.
    const std::vector<std::size_t> mono = range(20, 40);
    EXPECT_EQ(scene.tracks.statuses(0), statusesExcept(40, mono));
    // The single-camera tracks have no second view, and rejecting them must not write a status
    // into that empty slot.
    std::vector<std::int32_t> view1(40, Feature::NO_VIEW);
    std::fill(view1.begin(), view1.begin() + 20, OK);
    EXPECT_EQ(scene.tracks.statuses(1), view1);
}

TEST(TrackRansac, IgnoredOverlapLeavesTracksToTheSingleCameraCheck) {
    Scene scene(track_scene::stereoRig());
    scene.add(30, 0, 1);
    // A pair listed with the higher camera first and a camera paired with itself both count as no
    // overlap, so the tracks are handled by the single-camera check.
    scene.overlaps = {{1, 0}, {0, 0}};
    corrupt(scene.tracks, {4, 5});
    const auto pipeline = scene.run();
    EXPECT_EQ(scene.tracks.statuses(0), statusesExcept(30, {4, 5}));
    // That check looks at view 0 and leaves view 1 alone, so the displaced tracks stay tracked
    // there.
    EXPECT_EQ(scene.tracks.statuses(1), statusesExcept(30, {}));
    EXPECT_EQ(pipeline->result().model, Model::RELATIVE_POSE);
}

TEST(TrackRansac, StereoTrackWithAnInvalidPreviousViewIsCheckedAsSingleCamera) {
    Scene scene(track_scene::stereoRig());
    scene.add(30, 0, 1);
    scene.overlaps = {{0, 1}};
    // The lost previous view leaves the track without a stereo pair to triangulate from, although
    // its current point in camera 1 is still tracked.
    scene.tracks.previous[6].status[1] = Feature::LOST;
    corrupt(scene.tracks, {6});
    scene.run();
    // Rejected by the camera-0 check, which writes view 0 only.
    EXPECT_EQ(scene.tracks.statuses(0), statusesExcept(30, {6}));
    EXPECT_EQ(scene.tracks.statuses(1), statusesExcept(30, {}));
}

TEST(TrackRansac, SingleTrackOfACameraIsRejected) {
    Scene scene(track_scene::stereoRig());
    scene.add(20, 0);
    // A rotation sample needs two different tracks, so a single one in camera 1 cannot be checked
    // and is rejected.
    scene.add(1, 1);
    const auto pipeline = scene.run();
    EXPECT_EQ(scene.tracks.statuses(0), statusesExcept(21, {20}));
    // The result describes the last camera handled and is no sum over all of them: the twenty
    // tracks of camera 0 passed, but the lone track of camera 1 leaves no model and no statuses.
    EXPECT_EQ(pipeline->result().model, Model::NONE);
    EXPECT_TRUE(pipeline->result().statuses.empty());
}

// Heavy contamination and a loose threshold make the labels depend on the
// draws.
Scene drawDependentScene(std::int32_t seed) {
    Scene scene(track_scene::stereoRig());
    scene.parameters.tracker.ransacSeed = seed;
    scene.add(40, 0, 1);
    scene.add(60, 0);
    scene.overlaps = {{0, 1}};
    // Displaces 16 of the 40 stereo tracks, then 40 of the 60 single-camera ones, which leaves the
    // latter with a minority of good tracks.
    corrupt(scene.tracks, range(0, 16));
    corrupt(scene.tracks, range(40, 80));
    for (std::size_t j = 0; j < 100; ++j) {
        // The offsets follow from the track number and not from a random source. Scenes for
        // different seeds thus hold identical tracks, and any difference in labels comes from the
        // pipeline's draws.
        scene.tracks.setCurrentPoint(scene.tracks.indices[j], 0, static_cast<float>(2.5 * std::sin(j * 1.7)),
                                     static_cast<float>(2.5 * std::cos(j * 2.3)));
    }
    return scene;
}

TEST(TrackRansac, SeedReproducesStatuses) {
    const auto statusesFor = [](std::int32_t seed) {
        // The scene is built anew for each run, because a run writes its verdict into the tracks
        // and a second one would start from those statuses.
        Scene scene = drawDependentScene(seed);
        const auto pipeline = scene.run();
        return std::make_pair(scene.tracks.statuses(0), pipeline->result().inlierCount);
    };
    const auto first = statusesFor(4649);
    EXPECT_EQ(statusesFor(4649), first);
    EXPECT_NE(statusesFor(1), first);
}

TEST(TrackRansac, LabelsOfACallDoNotHangOnWhatEarlierCallsDrew) {
    // Two pipelines see different first frames (one clean with few tracks,
    // one contaminated: their estimations draw different amounts), then the
    // same second frame, which must get the same labels.
    const auto secondLabels = [](bool contaminatedFirst) {
        Scene first = contaminatedFirst ? drawDependentScene(4649) : Scene(track_scene::monoRig());
        if (!contaminatedFirst) first.add(12, 0);
        auto pipeline = first.run();
        Scene second = drawDependentScene(4649);
        // The pipeline keeps working with the parameters it was built from, those of the first
        // scene. The clean branch therefore relies on the default seed drawing like 4649.
        second.runWith(*pipeline);
        return std::make_pair(second.tracks.statuses(0), second.tracks.statuses(1));
    };
    EXPECT_EQ(secondLabels(true), secondLabels(false));
}

TEST(TrackRansac, UprightCheckUsesThePairsOwnOrientation) {
    // Camera 0 looks forward; cameras 1 and 2, a stereo pair, look to the
    // left and 30° down, so that their orientation differs from camera 0's
    // by more than a turn about the vertical.
    Scene scene(track_scene::makeRig(
        {{Eigen::Vector3d(0.1, 0, 0)}, {Eigen::Vector3d(0, 0.1, 0), 90, 30}, {Eigen::Vector3d(0.1, 0.1, 0), 90, 30}}));
    scene.parameters.tracker.stereoPoseRansac = false;
    scene.parameters.tracker.stereoUprightRansac = true;
    // A turn about the vertical plus a translation, the kind of motion the upright model can
    // describe. It is set before add, which uses it to place the current points.
    scene.motion.current = track_scene::transform(track_scene::yaw(10), Eigen::Vector3d(0.2, 0.1, 0.05));
    scene.add(30, 1, 2);
    scene.overlaps = {{1, 2}};
    corrupt(scene.tracks, {3, 8});
    // Both poses are those of camera 0, although the checked pair is cameras 1 and 2. The pipeline
    // has to carry them over to the pair through the rig; using camera 0's orientation directly
    // would tilt the vertical by the 30 degrees.
    const tracker::RansacCameraPoses poses = {scene.rig.cameraPose(0, scene.motion.previous),
                                              scene.rig.cameraPose(0, scene.motion.current)};
    const auto pipeline = scene.run(&poses);
    EXPECT_EQ(scene.tracks.statuses(0), statusesExcept(30, {3, 8}));
    EXPECT_EQ(scene.tracks.statuses(1), statusesExcept(30, {3, 8}));
    EXPECT_EQ(pipeline->result().model, Model::UPRIGHT);
}

TEST(TrackRansac, UprightCheckNeedsCameraPoses) {
    Scene scene(track_scene::stereoRig());
    scene.parameters.tracker.stereoPoseRansac = false;
    scene.parameters.tracker.stereoUprightRansac = true;
    scene.add(20, 0, 1);
    scene.overlaps = {{0, 1}};
    corrupt(scene.tracks, {2});
    // Without poses the pair falls back to the single-camera check.
    const auto pipeline = scene.run();
    EXPECT_EQ(scene.tracks.statuses(0), statusesExcept(20, {2}));
    // In this fallback the verdict reaches both views, although only the point in view 0 was
    // displaced.
    EXPECT_EQ(scene.tracks.statuses(1), statusesExcept(20, {2}));
    EXPECT_NE(pipeline->result().model, Model::UPRIGHT);
}

TEST(TrackRansac, IndicesOutsideTheirListsThrow) {
    Scene scene(track_scene::monoRig());
    scene.add(10, 0);
    // There are ten current tracks, 0 to 9, so 10 is the first index past the end.
    scene.tracks.indices[3] = 10;
    EXPECT_THROW(scene.run(), std::out_of_range);

    Scene stereo(track_scene::stereoRig());
    stereo.add(10, 0, 1);
    // The overlap and the track both have to name camera 5, so that the track is taken up as a
    // stereo track of that pair; the rig has just two cameras, and the lookup must throw.
    stereo.overlaps = {{0, 5}};
    stereo.tracks.current[0].frameIndex = {0, 5};
    EXPECT_THROW(stereo.run(), std::out_of_range);
}

} // namespace
