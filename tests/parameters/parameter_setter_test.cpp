// Applying parsed configuration to odometry::Parameters: explicit keys of
// every kind of value, enumerated names, deprecated keys and failures.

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

using Core = odometry::ParametersCore;
using Slam = odometry::ParametersSlam;

// Counterpart of fromYaml for JSON text. Exceptions from the parser and from filling the record
// pass through to the caller, which the error tests below depend on.
odometry::Parameters fromJson(const std::string &json) {
    odometry::Parameters record;
    std::istringstream text(json);
    record.setFromJson(text);
    return record;
}

TEST(ParameterSetter, AnEmptyInputChangesNothing) {
    ParameterParser parser;
    odometry::Parameters record;
    // A value other than the default is set first. If filling from an empty parser reset the
    // record to its defaults, the comparison would notice.
    record.core.cameraTrailLength = 33;
    odometry::Parameters before = record;
    record.setFromParser(parser);
    EXPECT_TRUE(record == before);
}

TEST(ParameterSetter, ValuesOfEveryTypeFromYaml) {
    // One key for each kind of field: bool, signed and unsigned integer, float, double, string,
    // and lists of integers and of doubles. The adjacent literals form a single text, so every
    // line needs its own `\n`.
    const odometry::Parameters p = fromYaml("useVisualUpdates: false\n"
                                            "cameraTrailLength: 12\n"
                                            "triangulationMaxIterations: 7\n"
                                            "depthUncertaintyScale: 0.25\n"
                                            "gravity: 9.81\n"
                                            "featureDetector: GFTT\n"
                                            "frameTargetWidths: [640, 320]\n"
                                            "initialPosition: [1, 2.5, -3]\n"
                                            "mapSavePath: /tmp/map.bin\n");
    EXPECT_FALSE(p.core.useVisualUpdates);
    EXPECT_EQ(p.core.cameraTrailLength, 12);
    EXPECT_EQ(p.core.triangulationMaxIterations, 7u);
    // 0.25 can be represented exactly in binary, so the float comparison does not depend on
    // rounding.
    EXPECT_EQ(p.core.depthUncertaintyScale, 0.25f);
    EXPECT_EQ(p.core.gravity, 9.81);
    EXPECT_EQ(p.tracker.featureDetector, "GFTT");
    EXPECT_EQ(p.tracker.frameTargetWidths, (std::vector<std::int32_t>{640, 320}));
    EXPECT_EQ(p.core.initialPosition, (std::vector<double>{1, 2.5, -3}));
    EXPECT_EQ(p.slam.mapSavePath, "/tmp/map.bin");
}

TEST(ParameterSetter, ValuesFromJsonAndArgumentsAreText) {
    // The numbers, the bool and the list arrive as strings here and are converted according to the
    // type of the field that reads them.
    const odometry::Parameters p = fromJson(R"({"useSlam": "true", "delayFrames": "3", "initialVelocity": "1,2,3"})");
    EXPECT_TRUE(p.slam.useSlam);
    EXPECT_EQ(p.slam.delayFrames, 3);
    EXPECT_EQ(p.core.initialVelocity, (std::vector<double>{1, 2, 3}));

    const char *arguments[] = {"tool", "-useSlam", "-triangulationMaxIterations=-1"};
    ParameterParser parser;
    // The count includes the program name: 3 stands for `tool` and two parameters.
    parser.parseCommandLine(3, arguments);
    odometry::Parameters fromArguments;
    fromArguments.setFromParser(parser);
    EXPECT_TRUE(fromArguments.slam.useSlam); // a bare flag is true
    // uint32 takes the 32 bits of the signed number.
    EXPECT_EQ(fromArguments.core.triangulationMaxIterations, 4294967295u);
}

TEST(ParameterSetter, ListsReplaceTheWholeDefault) {
    // A given list is not merged with the default. The lists emptied below have one entry by
    // default (0.0, 0 and `none`), so an empty result proves the replacement.
    EXPECT_EQ(fromYaml("cameraRotations: [3]").tracker.cameraRotations, std::vector<std::int32_t>{3});
    EXPECT_TRUE(fromYaml("trackerMaskRectangles: []").tracker.trackerMaskRectangles.empty());
    // Empty text in JSON means a list without entries, not a list with one empty entry.
    EXPECT_TRUE(fromJson(R"({"bundleAdjustmentCameras": ""})").slam.bundleAdjustmentCameras.empty());
    EXPECT_EQ(fromYaml("parameterSets: []").core.parameterSets, std::vector<std::string>{});
}

TEST(ParameterSetter, EnumeratedValuesInAnyLetterCase) {
    struct Case {
        std::string yaml;
        // A plain function pointer. The lambdas in the table convert to it because they capture
        // nothing and return exactly std::int32_t; a capture or another return type would not
        // compile.
        std::int32_t (*read)(const odometry::Parameters &);
        std::int32_t expected;
    };
    const auto scoring = [](const odometry::Parameters &p) { return p.core.visualUpdateTrackScoring; };
    // Only letter case is ignored. Underscores belong to the name, as in `Base_Weight`.
    const Case cases[] = {
        {"visualUpdateTrackScoring: BASELINE", scoring, Core::VisualUpdateTrackScoring::BASELINE},
        {"visualUpdateTrackScoring: baseline", scoring, Core::VisualUpdateTrackScoring::BASELINE},
        {"visualUpdateTrackScoring: Base_Weight", scoring, Core::VisualUpdateTrackScoring::BASE_WEIGHT},
        {"vpsKind: python_c", [](const odometry::Parameters &p) { return p.core.vpsKind; }, Core::VpsKind::PYTHON_C},
        {"cameraOverlapMode: adjacent_pairs", [](const odometry::Parameters &p) { return p.tracker.cameraOverlapMode; },
         odometry::ParametersTracker::CameraOverlapMode::ADJACENT_PAIRS},
        {"slamCameraModel: bal", [](const odometry::Parameters &p) { return p.slam.slamCameraModel; },
         Slam::SlamCameraModel::BAL},
    };
    for (const Case &c : cases) EXPECT_EQ(c.read(fromYaml(c.yaml)), c.expected) << c.yaml;
    // The same matching applies to a value that arrives as JSON text.
    EXPECT_EQ(fromJson(R"({"debugEpipolarView": "epipolar_failed"})").tracker.debugEpipolarView, 3);
}

TEST(ParameterSetter, NamedValuesOfEverySlamSelector) {
    // Numbers follow the order of the names; the unnamed-in-prose ones too.
    struct Case {
        const char *key;
        const char *value;
        // Pointer to a member of the SLAM block. It lets one loop read a different field for each
        // row through `p.slam.*c.field`.
        std::int32_t Slam::*field;
        std::int32_t expected;
    };
    // The expected numbers are written out instead of using the enumerators, so reordering the
    // names would fail here. A row that expects the default proves little, as it passes even when
    // the key is ignored: calibrationValidationMode defaults to 1, and its rows use 0, 2 and 3.
    const Case cases[] = {
        {"slamVioUpdateMode", "map_points_batch", &Slam::slamVioUpdateMode, 1},
        {"slamVioUpdateMode", "marked_tracks", &Slam::slamVioUpdateMode, 3},
        {"slamVioUpdateMode", "trail_pose_update", &Slam::slamVioUpdateMode, 4},
        {"slamVioUpdateMode", "key_frame_pose_update", &Slam::slamVioUpdateMode, 5},
        {"slamVioUpdateMode", "key_frame_pose_update_icp", &Slam::slamVioUpdateMode, 6},
        {"slamCameraModel", "pinhole", &Slam::slamCameraModel, 1},
        {"calibrationValidationMode", "newest_sample", &Slam::calibrationValidationMode, 0},
        {"calibrationValidationMode", "merged_samples", &Slam::calibrationValidationMode, 2},
        {"calibrationValidationMode", "linked_samples", &Slam::calibrationValidationMode, 3},
        {"descriptorType", "opencv_orb", &Slam::descriptorType, 1},
        {"descriptorType", "opencv_sift", &Slam::descriptorType, 2},
        {"descriptorType", "learned_3", &Slam::descriptorType, 3},
        {"descriptorType", "learned_7", &Slam::descriptorType, 7},
        {"descriptorType", "onnx", &Slam::descriptorType, 8},
        {"descriptorUtilsType", "unsupported", &Slam::descriptorUtilsType, 1},
        {"mapExportMode", "option_c", &Slam::mapExportMode, 2},
    };
    for (const Case &c : cases) {
        // One fresh record per row, so a value set by an earlier row cannot make a later one pass.
        const odometry::Parameters p = fromYaml(std::string(c.key) + ": " + c.value);
        EXPECT_EQ(p.slam.*c.field, c.expected) << c.key << " " << c.value;
    }
}

TEST(ParameterSetter, UnknownEnumeratedValueNamesTheKeyAsSpelledAndTheValueUpperCased) {
    EXPECT_EQ(messageOf<std::invalid_argument>([] { fromYaml("visualUpdateTrackScoring: Fastest"); }),
              "Unknown parameter for visualUpdateTrackScoring: FASTEST");
    // The upper-cased value keeps its dash and digit, as only letters change.
    EXPECT_EQ(messageOf<std::invalid_argument>([] { fromJson(R"({"descriptorType": "orb-2"})"); }),
              "Unknown parameter for descriptorType: ORB-2");
    // Value names are whole names, not prefixes.
    EXPECT_EQ(messageOf<std::invalid_argument>([] { fromYaml("mapExportMode: option"); }),
              "Unknown parameter for mapExportMode: OPTION");
}

TEST(ParameterSetter, ConversionFailuresComeFromTheParser) {
    // The value is stored as text without complaint, and the conversion fails when the setter
    // reads it with the type of the field. That is why the message can name the key.
    EXPECT_EQ(errorOf([] { fromJson(R"({"cameraTrailLength": "many"})"); }),
              "invalid integer value for cameraTrailLength: many");
    // `yes` is not accepted as a boolean in text.
    EXPECT_EQ(errorOf([] { fromJson(R"({"useSlam": "yes"})"); }), "invalid boolean value for useSlam: yes");
    // Without brackets, YAML reads `1, 2, 3` as one scalar. Commas separate entries only in JSON
    // and argument values, so YAML asks for a sequence.
    EXPECT_EQ(errorOf([] { fromYaml("initialPosition: 1, 2, 3"); }),
              "Failed to parse node `1, 2, 3` as vector. Are square brackets missing?");
}

TEST(ParameterSetter, AFailureKeepsWhatWasAppliedBeforeIt) {
    // Declaration order: cameraTrailLength (core), cameraOverlapMode
    // (tracker), mapSavePath (SLAM).
    ParameterParser parser;
    // The text lists the keys in the reverse of the order in which they are applied.
    // cameraTrailLength comes last in the text but is already stored when cameraOverlapMode fails,
    // while mapSavePath comes first and is not reached.
    std::istringstream text("mapSavePath: later.bin\ncameraOverlapMode: wrong\ncameraTrailLength: 9\n");
    parser.parseYaml(text);
    // The parser is filled separately and the record lives outside the throwing call, so the
    // half-filled state can be examined.
    odometry::Parameters record;
    EXPECT_THROW(record.setFromParser(parser), std::invalid_argument);
    EXPECT_EQ(record.core.cameraTrailLength, 9);
    EXPECT_EQ(record.slam.mapSavePath, "");
}

TEST(ParameterSetter, KeysAreCaseSensitiveAndUnusedKeysAreReported) {
    // A key with the wrong letter case is not applied, and the correct one beside it does not hide
    // the mistake.
    EXPECT_EQ(errorOf([] { fromYaml("CameraTrailLength: 5\ncameraTrailLength: 6"); }),
              "invalid parameter(s): CameraTrailLength (did you mean `cameraTrailLength`?)");
    // Unused keys are reported in sorted order, so `a` comes before `b` although the text has them
    // the other way round. useSlam was read and is not listed.
    EXPECT_EQ(errorOf([] { fromJson(R"({"b": "1", "useSlam": "true", "a": "2"})"); }), "invalid parameter(s): a b");
    // The setter leaves the unknown key alone, so validation still sees it.
    ParameterParser parser;
    // The key is added directly and setFromParser is called without validation, which shows that
    // filling the record alone does not throw for unknown keys.
    parser.addParameter("UseSlam", "true");
    odometry::Parameters record;
    record.setFromParser(parser);
    EXPECT_FALSE(record.slam.useSlam);
    EXPECT_EQ(parser.unusedKeys(), std::set<std::string>{"UseSlam"});
}

TEST(ParameterSetter, AnUnknownKeyOneSlipFromAKnownOneNamesIt) {
    struct Case {
        std::string yaml;
        std::string error;
    };
    // One slip is a missing letter (`useStero`), an extra one (`useStereoo`), a replaced one
    // (`useStareo`), two neighbours swapped (`useSteroe`) or a different letter case
    // (`usestereo`). `useStroe` lacks a letter and also has two swapped, so it gets no suggestion.
    // In the last case the suggestion stands directly after its own key, and `zz` follows without
    // one.
    const std::vector<Case> cases = {
        {"useStero: true", "invalid parameter(s): useStero (did you mean `useStereo`?)"},
        {"useStereoo: true", "invalid parameter(s): useStereoo (did you mean `useStereo`?)"},
        {"useStareo: true", "invalid parameter(s): useStareo (did you mean `useStereo`?)"},
        {"useSteroe: true", "invalid parameter(s): useSteroe (did you mean `useStereo`?)"},
        {"usestereo: true", "invalid parameter(s): usestereo (did you mean `useStereo`?)"},
        // Two slips away, or nothing like a key: named without a guess.
        {"useStroe: true", "invalid parameter(s): useStroe"},
        {"noSuchKey: 1", "invalid parameter(s): noSuchKey"},
        {"maxFeaturs: 100\nzz: 1", "invalid parameter(s): maxFeaturs (did you mean `maxFeatures`?) zz"},
    };
    for (const Case &c : cases) EXPECT_EQ(errorOf([&] { fromYaml(c.yaml); }), c.error) << c.yaml;
}

TEST(ParameterSetter, DeprecatedKeysOnlyWarnOnce) {
    // The capture has to start before the record is filled and ends with GetCapturedStderr;
    // warnings written outside that span would be missed.
    testing::internal::CaptureStderr();
    const odometry::Parameters p = fromYaml("useNextGen: true\nrobot2dEnabled: 1\n");
    const std::string output = testing::internal::GetCapturedStderr();
    // Exact text, so a repeated warning would fail as well. The order of the warnings does not
    // follow the input, which names useNextGen first.
    EXPECT_EQ(output, "Orvanta WARN: the 'robot2dEnabled' parameter is deprecated\n"
                      "Orvanta WARN: the 'useNextGen' parameter is deprecated\n");
    // The values of deprecated keys reach no field. The keys still count as known, since fromYaml
    // would otherwise have thrown for them as invalid parameters.
    EXPECT_TRUE(p == odometry::Parameters());
}

TEST(ParameterSetter, ImpossibleCombinationsAreRejectedWhenFilled) {
    // Only the prediction is switched off, and the averaging that needs it is on by default. The
    // last of the valid cases below turns both off and is accepted.
    EXPECT_EQ(errorOf([] { fromYaml("useStationaryPrediction: false\n"); }),
              "Orvanta error: odometry.useStationaryImuAveraging requires odometry.useStationaryPrediction");
    // The sliding window keeps as many key frames as the pose trail.
    EXPECT_EQ(errorOf([] { fromYaml("useAft: true\ncameraTrailLength: 0\n"); }),
              "Orvanta error: slam.useAft requires odometry.cameraTrailLength >= 1");
    // The SLAM side's loop-closure interval divides its step count.
    EXPECT_EQ(errorOf([] { fromYaml("useAft: true\nuseSlam: true\nasyncSlam: false\nslamStepInterval: 0\n"); }),
              "Orvanta error: slam.useAft with slam.useSlam requires slam.slamStepInterval > 0");
    // What the sliding-window estimator cannot run, refused in this order.
    EXPECT_EQ(errorOf([] { fromYaml("useAft: true\nuseLandmarks: true\n"); }),
              "Orvanta error: slam.useAft does not support slam.useLandmarks");
    // The message names mapLoadPath. The same two keys without useAft are among the valid cases
    // below.
    EXPECT_EQ(errorOf([] { fromYaml("useAft: true\nmapLoadPath: map.bin\nfixedMap: true\n"); }),
              "Orvanta error: slam.useAft does not support slam.mapLoadPath");
    EXPECT_EQ(errorOf([] { fromYaml("useAft: true\nicpEnabled: true\n"); }),
              "Orvanta error: slam.useAft does not support slam.icpEnabled");
    EXPECT_EQ(errorOf([] { fromYaml("useAft: true\nuseSlam: true\ntrackAllFrames: true\n"); }),
              "Orvanta error: slam.useAft does not support tracker.trackAllFrames");
    // Two unsupported settings at once: useLandmarks is reported although icpEnabled comes first
    // in the text. The order of the checks decides which message a user sees, so moving a check
    // changes this result.
    EXPECT_EQ(errorOf([] { fromYaml("useAft: true\nicpEnabled: true\nuseLandmarks: true\n"); }),
              "Orvanta error: slam.useAft does not support slam.useLandmarks");

    // Any of the conditions lifted makes the combination valid.
    for (const char *yaml :
         {"useAft: true\nuseSlam: true\n", "useAft: true\nuseSlam: true\nmaxPendingSlamResults: 1\n",
          "useAft: true\nuseSlam: true\nasyncSlam: false\n",
          "useAft: true\nuseSlam: true\nslamResultsWhenReady: false\n", "useAft: true\n",
          "useAft: true\ncameraTrailLength: 1\n", "useAft: true\nslamStepInterval: 0\n",
          "useSlam: true\nslamStepInterval: 0\n", "parameterSets: [sliding-window]\n", "useLandmarks: true\n",
          "icpEnabled: true\n", "trackAllFrames: true\n", "mapLoadPath: map.bin\nfixedMap: true\n",
          "useStationaryPrediction: false\nuseStationaryImuAveraging: false\n"}) {
        // fromYaml also throws for unknown keys, so a misspelled key in one of these texts would
        // fail here and not pass unnoticed.
        EXPECT_NO_THROW(fromYaml(yaml)) << yaml;
    }
}

TEST(ParameterSetter, CalibrationValidationSettingsThatCannotWorkAreRefused) {
    // The text errorOf returns when nothing was thrown, so accepted and refused settings can share
    // one table.
    const char *const ACCEPTED = "<no exception>";
    struct Case {
        const char *yaml;
        const char *error;
    };
    // The quantile times the sample count must keep at least one whole sample. With the default of
    // 10 samples, 0.09 gives 0.9 and keeps none, while 0.1 gives 1. A minimum of 1 is raised to 2
    // first, so 0.5 gives 1 and passes, while 0.4 gives 0.8 and is refused. These checks apply
    // only when calibrationResultPath is set, as the last row shows.
    const Case cases[] = {
        {"calibrationResultPath: r.json\ncalibrationValidationSlots: 0\n",
         "Orvanta error: slam.calibrationResultPath requires slam.calibrationValidationSlots > 0"},
        {"calibrationResultPath: r.json\ncalibrationValidationQuantile: 0\n",
         "Orvanta error: slam.calibrationValidationQuantile keeps no sample of slam.calibrationValidationMinSamples"},
        // 10 samples at 0.09 keep none; at 0.1 they keep one.
        {"calibrationResultPath: r.json\ncalibrationValidationQuantile: 0.09\n",
         "Orvanta error: slam.calibrationValidationQuantile keeps no sample of slam.calibrationValidationMinSamples"},
        {"calibrationResultPath: r.json\ncalibrationValidationQuantile: 0.1\n", ACCEPTED},
        // Fewer than two stored samples are never scored, so two is the floor.
        {"calibrationResultPath: r.json\ncalibrationValidationMinSamples: 1\ncalibrationValidationQuantile: 0.5\n",
         ACCEPTED},
        {"calibrationResultPath: r.json\ncalibrationValidationMinSamples: 1\ncalibrationValidationQuantile: 0.4\n",
         "Orvanta error: slam.calibrationValidationQuantile keeps no sample of slam.calibrationValidationMinSamples"},
        // Without a result path there is no validator to refuse.
        {"calibrationValidationSlots: 0\ncalibrationValidationQuantile: 0\n", ACCEPTED},
    };
    for (const Case &c : cases) {
        // Adds the YAML text to any failure inside this loop pass; several rows expect the same
        // message and would otherwise look alike.
        SCOPED_TRACE(c.yaml);
        EXPECT_EQ(errorOf([&] { fromYaml(c.yaml); }), c.error);
    }
}

} // namespace
