// Named parameter sets: the filling order, list semantics, aliases and the
// errors for unknown names.

#include "parameters/parameter_parser.h"
#include "parameters/parameters.h"
#include "support/exception_message.h"
#include "yaml_parameters.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The names are pasted into a YAML flow list, so `a, b` selects two sets in that order and an
// empty string gives an empty list.
odometry::Parameters withSets(const std::string &names) { return fromYaml("parameterSets: [" + names + "]\n"); }

// The record stores the list of names as well as the fields the sets assign. An empty list
// therefore differs from the default `none` in that one field, and the default is put back before
// the whole records are compared.
TEST(ParameterSets, NoListOrNoneOrAnEmptyListAppliesNothing) {
    const odometry::Parameters defaults;
    EXPECT_TRUE(fromYaml("") == defaults);
    odometry::Parameters none = withSets("none");
    EXPECT_EQ(none.core.parameterSets, std::vector<std::string>{"none"});
    EXPECT_TRUE(none == defaults);
    odometry::Parameters empty = withSets("");
    EXPECT_TRUE(empty.core.parameterSets.empty());
    empty.core.parameterSets = defaults.core.parameterSets;
    EXPECT_TRUE(empty == defaults);
}

TEST(ParameterSets, ASetAssignsItsFieldsInEveryBlock) {
    // The fields checked here lie in the SLAM and core blocks, so one name reaches over block
    // borders. The selected name itself stays readable in parameterSets.
    const odometry::Parameters p = withSets("sliding-window");
    EXPECT_TRUE(p.slam.useAft);
    EXPECT_TRUE(p.slam.useSlam);
    EXPECT_EQ(p.slam.maxPendingSlamResults, 15u);
    EXPECT_EQ(p.core.cameraTrailLength, 8);
    // Exact comparison works because the expected literal has the field's own type: 0.3f and the
    // double 0.3 are different numbers.
    EXPECT_EQ(p.core.lowLatencySmoothingSeconds, 0.3f);
    EXPECT_EQ(p.core.initialAccBiasVariance, 1e-07);
    EXPECT_EQ(p.core.parameterSets, std::vector<std::string>{"sliding-window"});
    // An enumerated assignment, and a tracker field.
    const odometry::Parameters folder = withSets("image-folder-long-trail");
    EXPECT_EQ(folder.tracker.cameraOverlapMode, odometry::ParametersTracker::CameraOverlapMode::NONE);
    EXPECT_TRUE(folder.tracker.allowMissingCameraFrames);
    EXPECT_EQ(withSets("visual-only-slam").slam.slamCameraModel, odometry::ParametersSlam::SlamCameraModel::BAL);
}

TEST(ParameterSets, UnknownNamesFailAsSpelledWithTheNameMeantAndTheSetsThereAre) {
    struct Case {
        std::string name;
        std::string start; // the rest lists the sets
    };
    // Names are matched with their letter case, and a suggestion appears for a name one slip away.
    // `slam-effort-4` is one digit from three names, and the first of them is suggested. `sliding`
    // is too far from any set. `None` and `NONE` get no suggestion, although `None` differs from
    // `none` by one letter.
    const std::vector<Case> cases = {
        {"None", "Unknown parameter set: None. "},
        {"NONE", "Unknown parameter set: NONE. "},
        {"sliding", "Unknown parameter set: sliding. "},
        {"Sliding-window", "Unknown parameter set: Sliding-window (did you mean `sliding-window`?). "},
        {"slam-effort-4", "Unknown parameter set: slam-effort-4 (did you mean `slam-effort-1`?). "},
        {"consumer_imu", "Unknown parameter set: consumer_imu (did you mean `consumer-imu`?). "},
    };
    for (const Case &c : cases) {
        const std::string message = messageOf<std::invalid_argument>([&] { withSets(c.name); });
        // The message is cut at the length of the expected start. The two halves are compared
        // separately, so a wrong suggestion and a changed list of sets show up as different
        // failures.
        EXPECT_EQ(message.substr(0, c.start.size()), c.start);
        // The list is compared as one text, further names included, so adding, renaming or
        // reordering a set means changing it here too.
        EXPECT_EQ(message.substr(c.start.size()),
                  "The sets are: none, image-folder-long-trail, far-range, sliding-window, slam-effort-low, "
                  "slam-effort-medium, slam-effort-high, slam-off, ahrs, callbacks-without-gnss, depth-camera-no-gnss, "
                  "april-tags, image-folder-missing-frames, visual-only-slam, track-all-frames, "
                  "descriptor-tracker-light, descriptor-tracker-dense, vps-far-range, vps-far-range-video, "
                  "uncertain-gyro-bias, init-from-pose-and-velocity, minimal-compute, stereo-without-ekf-init, "
                  "lidar-icp, indoor-short-range, depth-camera, slam-results-when-ready, strided-pose-trail, "
                  "tolerant-tracking-quality, short-trail-sliding-window, imu-rate-output, dense-reconstruction, "
                  "sliding-window-slam, slam-effort-1, slam-effort-2, slam-effort-3, vio-only, stereo-image-folder, "
                  "never-reset, single-threaded, exposure-controlled-camera, offline-mapping, "
                  "point-cloud-registration, validate-calibration, depth-image-folder-icp, depth-image-folder, "
                  "depth-image-folder-single-view, depth-point-cloud-mapping, depth-camera-slam, "
                  "short-range-point-clouds, low-texture, relocalization, smoothed-extrapolated-output, "
                  "loose-descriptor-matching, long-gaps-tolerant, vps, polled-camera-outputs, consumer-imu, "
                  "wrapper-base, oak-d, live, fast-vio, low-latency.")
            << c.name;
    }
    // extendParameterSets goes through the same lookup. `ahrs` is known, so the error names
    // `nope`; the first 36 characters reach just into the sentence that lists the sets.
    const std::string message = messageOf<std::invalid_argument>([] { fromYaml("extendParameterSets: [ahrs, nope]"); });
    EXPECT_EQ(message.substr(0, 36), "Unknown parameter set: nope. The set");
}

TEST(ParameterSets, NamesBeforeAnUnknownOneStayApplied) {
    ParameterParser parser;
    std::istringstream text("parameterSets: [ahrs]\nextendParameterSets: [vps, missing, slam-off]\n");
    parser.parseYaml(text);
    // The record is declared outside the throwing call so that it can be inspected afterwards.
    // fromYaml returns its record, and an exception would leave nothing to look at.
    odometry::Parameters record;
    EXPECT_THROW(record.setFromParser(parser), std::invalid_argument);
    // Names are applied one by one: `ahrs` from the first list, then `vps` from the second. The
    // exception at `missing` ends the filling, so `slam-off` behind it has no effect.
    EXPECT_TRUE(record.core.useAhrs);
    EXPECT_TRUE(record.core.useVps);
    EXPECT_EQ(record.slam.solverTolerance, odometry::ParametersSlam().solverTolerance);
}

TEST(ParameterSets, LaterNamesWinAndExplicitKeysWinOverAll) {
    // The two sets assign opposite values to useSlam, so the result shows which of them was
    // applied last.
    EXPECT_FALSE(withSets("april-tags, slam-off").slam.useSlam);
    EXPECT_TRUE(withSets("slam-off, april-tags").slam.useSlam);
    // extendParameterSets comes after parameterSets, whatever the text order.
    EXPECT_TRUE(fromYaml("extendParameterSets: [april-tags]\nparameterSets: [slam-off]\n").slam.useSlam);
    // The same two sets with their lists exchanged. Together with the line above this shows that
    // the kind of list decides, since extendParameterSets comes first in both texts.
    EXPECT_FALSE(fromYaml("extendParameterSets: [slam-off]\nparameterSets: [april-tags]\n").slam.useSlam);
    // An explicit key, given before or after the lists, overrides both.
    EXPECT_EQ(fromYaml("cameraTrailLength: 30\nparameterSets: [sliding-window]\n").core.cameraTrailLength, 30);
    // The explicit key also wins over a set named in extendParameterSets, the later of the two
    // lists.
    EXPECT_EQ(fromYaml("extendParameterSets: [minimal-compute]\nmaxFeatures: 77\n").tracker.maxFeatures, 77);
}

TEST(ParameterSets, TheConsumerImuSetWeighsVisionForTheImusTrueNoiseAndYieldsToDatasheetKeys) {
    // The checks below pin the numbers this set assigns, so tuning the set means updating them in
    // the same change.
    const odometry::Parameters consumer = withSets("consumer-imu");
    EXPECT_EQ(consumer.core.accNoiseStd, 0.566);
    EXPECT_EQ(consumer.core.gyroBiasRandomWalk, 1e-4);
    EXPECT_EQ(consumer.core.visualUpdateBatchNoisePixels, 0.5);
    // Tracks pulled back onto their first patch, whose pixels no longer creep.
    EXPECT_EQ(consumer.tracker.opticalFlowAnchorWindow, 15);
    // Enough tracks per frame that their noise averages out, and failed
    // tracks left to the tracker so that standing still stays detected.
    EXPECT_EQ(consumer.core.visualUpdateMaxAccepted, 20);
    EXPECT_EQ(consumer.core.visualUpdateMaxTracks, 40);
    EXPECT_EQ(consumer.core.visualUpdateRobustRmsPixels, 1.0);
    EXPECT_FALSE(consumer.core.visualUpdateRememberFailures);
    // A blackout of a few seconds is carried by the IMU, not called lost.
    EXPECT_EQ(consumer.core.trackingQualityDataGapScale, 10.0);
    EXPECT_TRUE(consumer.core.visualUpdateLensNoise);
    // Linearised where heading and position stay unobservable.
    EXPECT_TRUE(consumer.core.visualUpdateFirstEstimateJacobians);
    EXPECT_TRUE(consumer.core.inertialPropagationFirstEstimateJacobians);
    // Turn-on biases the filter has to learn, so the initialiser leaves the
    // tilt open and the bias at rest is read from averaged samples.
    EXPECT_EQ(consumer.core.initialAccBiasVariance, 0.05);
    EXPECT_EQ(consumer.core.initialGyroBiasVariance, 0.003);
    EXPECT_TRUE(consumer.core.ekfInitRelativeUpdate);
    EXPECT_TRUE(consumer.core.visualStationarityGyroBiasMean);
    // The explicit key replaces just the one field. The pixel noise from the set stays at 0.5, so
    // users can enter their own datasheet value and keep the rest.
    const odometry::Parameters own = fromYaml("parameterSets: [consumer-imu]\naccNoiseStd: 0.3\n");
    EXPECT_EQ(own.core.accNoiseStd, 0.3);
    EXPECT_EQ(own.core.visualUpdateBatchNoisePixels, 0.5);
}

TEST(ParameterSets, JsonAndArgumentListsAreCommaSeparated) {
    odometry::Parameters record;
    // A JSON member must be a string, so a list is written as one text and split at the commas.
    // The order survives the split: `april-tags` comes last and turns SLAM back on.
    std::istringstream json(R"({"parameterSets": "slam-off,april-tags"})");
    record.setFromJson(json);
    EXPECT_TRUE(record.slam.useSlam);
    EXPECT_EQ(record.core.parameterSets, (std::vector<std::string>{"slam-off", "april-tags"}));
}

TEST(ParameterSets, RepeatingANameIsLikeNamingItOnce) {
    odometry::Parameters twice = withSets("far-range, far-range");
    // The record keeps both names as given, so its list is shortened to one before the comparison.
    // What remains to compare is the fields the set assigned.
    twice.core.parameterSets = {"far-range"};
    EXPECT_TRUE(twice == withSets("far-range"));
}

TEST(ParameterSets, FurtherNamesSelectTheSameAssignments) {
    // The first name of a pair is the further name, the second the one whose assignments it must
    // share.
    const std::pair<const char *, const char *> aliases[] = {
        {"sliding-window-slam", "sliding-window"},
        {"slam-effort-1", "slam-effort-low"},
        {"slam-effort-2", "slam-effort-medium"},
        {"slam-effort-3", "slam-effort-high"},
        {"vio-only", "slam-off"},
        {"wrapper-base", "callbacks-without-gnss"},
        {"oak-d", "exposure-controlled-camera"},
        {"live", "slam-results-when-ready"},
        {"fast-vio", "minimal-compute"},
        {"low-latency", "imu-rate-output"},
    };
    for (const auto &alias : aliases) {
        odometry::Parameters a = withSets(alias.first);
        odometry::Parameters b = withSets(alias.second);
        // The stored names differ by design, so both lists are emptied and only the assigned
        // fields are compared.
        a.core.parameterSets.clear();
        b.core.parameterSets.clear();
        EXPECT_TRUE(a == b) << alias.first;
    }
    // Equality alone would also hold if both names of a pair assigned nothing. These two lines
    // check real values reached through a further name.
    EXPECT_FALSE(withSets("vio-only").slam.useSlam);
    EXPECT_EQ(withSets("slam-effort-1").slam.maxKeyFrames, 50u);
}

TEST(ParameterSets, EveryNameOfTheTableIsKnown) {
    // Only acceptance is checked here, and the values are left to the other tests. Accepted means
    // that the name is found and that its fields also pass the checks made when a record is
    // filled, so a set with an impossible combination would fail too.
    for (const char *name : {"image-folder-long-trail",
                             "far-range",
                             "sliding-window",
                             "slam-effort-low",
                             "slam-effort-medium",
                             "slam-effort-high",
                             "slam-off",
                             "ahrs",
                             "callbacks-without-gnss",
                             "depth-camera-no-gnss",
                             "april-tags",
                             "image-folder-missing-frames",
                             "visual-only-slam",
                             "track-all-frames",
                             "descriptor-tracker-light",
                             "descriptor-tracker-dense",
                             "vps-far-range",
                             "vps-far-range-video",
                             "uncertain-gyro-bias",
                             "init-from-pose-and-velocity",
                             "minimal-compute",
                             "stereo-without-ekf-init",
                             "lidar-icp",
                             "indoor-short-range",
                             "depth-camera",
                             "slam-results-when-ready",
                             "strided-pose-trail",
                             "tolerant-tracking-quality",
                             "short-trail-sliding-window",
                             "imu-rate-output",
                             "dense-reconstruction",
                             "sliding-window-slam",
                             "slam-effort-1",
                             "slam-effort-2",
                             "slam-effort-3",
                             "vio-only",
                             "stereo-image-folder",
                             "never-reset",
                             "single-threaded",
                             "exposure-controlled-camera",
                             "offline-mapping",
                             "point-cloud-registration",
                             "validate-calibration",
                             "depth-image-folder-icp",
                             "depth-image-folder",
                             "depth-image-folder-single-view",
                             "depth-point-cloud-mapping",
                             "depth-camera-slam",
                             "short-range-point-clouds",
                             "low-texture",
                             "relocalization",
                             "smoothed-extrapolated-output",
                             "loose-descriptor-matching",
                             "long-gaps-tolerant",
                             "vps",
                             "polled-camera-outputs"}) {
        EXPECT_EQ(errorOf([&] { withSets(name); }), "<no exception>") << name;
    }
}

TEST(ParameterSets, RelocalizationWithAMapToLoadSetsTheFixedMap) {
    // The input mentions neither fixedMap nor useSlam, so both must come from filling the record.
    const odometry::Parameters p = fromYaml("parameterSets: [relocalization]\nmapLoadPath: saved.bin\n");
    EXPECT_TRUE(p.slam.fixedMap);
    EXPECT_TRUE(p.slam.useSlam);
    EXPECT_EQ(p.slam.mapLoadPath, "saved.bin");
}

} // namespace
