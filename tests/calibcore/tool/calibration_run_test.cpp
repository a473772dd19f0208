/*
 * Drives a whole calibration run with a fake dataset and scripted phases, and checks the order of
 * the calls, the printed text, the files and the JSON result. The fixture's run hands the code
 * under test two factories: one records the loader arguments and returns the dataset, the other
 * counts its calls and returns the phases. The script belongs to the fixture and the phases hold
 * it by reference, so a test sets it before the run and reads the logged calls afterwards. Some
 * tests call checkArgs or loadDataset directly instead.
 */
#include "orvanta/calibration/calibration_run.h"

#include "calibration_fixtures.h"
#include "fake_dataset.h"
#include "support/exception_message.h"
#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace calibration_fixtures;
using calibcore::FrameCameraKey;
using orvanta::calibration::Args;
using orvanta::calibration::CalibrationPhases;

// Stands in for the estimators: logs the calls, finds corners in every image
// of every camera and "projects" them one pixel right in the camera phase and
// two pixels down in the camera-IMU phase.
class ScriptedPhases : public CalibrationPhases {
public:
    // Holds both settings and log: the first three fields steer the phases, and the phases fill
    // the last two. It must outlive the phases object, which belongs to the run.
    struct Script {
        // This is the number detectCorners returns, not the number it stores. Each image gets two
        // corners whatever the value, except that 0 stores nothing.
        std::size_t cornerCount = 12;
        std::uint64_t convergesAt = 3; // 0: never
        bool projectEveryImage = true;
        std::vector<std::string> calls;
        // One entry per iteration. Its length also serves as the iteration count that convergesAt
        // is compared with.
        std::vector<std::string> prefixes;
    };

    explicit ScriptedPhases(Script &script) : script(script) {}

    void setDataset(const std::shared_ptr<calibcore::VioDataset> &dataset) override {
        script.calls.push_back("setDataset");
        this->dataset = dataset;
        // Each camera gets a 32×24 image with the principal point at its centre. This must run
        // before detectCorners, which reads the dataset kept here.
        for (std::size_t c = 0; c < dataset->cameraCount(); ++c) {
            addCamera(camera, pinhole(500.0, 500.0, 16.0, 12.0), calibcore::SE3d(), 32, 24);
        }
        // The camera-IMU calibration differs from the camera one just in this bias, so a test can
        // tell from the output which of the two was written.
        imu = camera;
        imu.accel_calibration_bias.head<3>() << 0.1, 0.2, 0.3;
    }
    std::size_t detectCorners() override {
        script.calls.push_back("detectCorners");
        if (script.cornerCount == 0) return 0;
        for (std::int64_t t : dataset->frameTimestamps()) {
            for (std::uint64_t c = 0; c < dataset->cameraCount(); ++c) {
                calibcore::DetectedCorners found;
                // Corner 1 is left out on purpose of the pairing by id: the second detection
                // belongs to projection 2, and pairing by position would give other errors.
                found.corner_ids = {0, 2};
                found.corners = {Eigen::Vector2d(1.0, 1.0), Eigen::Vector2d(5.0, 5.0)};
                corners[FrameCameraKey{t, c}] = found;
            }
        }
        return script.cornerCount;
    }
    void initCameraPhase() override {
        script.calls.push_back("initCameraPhase");
        // Projecting here already gives a run with no iterations something to report.
        project(Eigen::Vector2d(1.0, 0.0));
    }
    bool optimizeCameraIteration(const std::string &prefix) override {
        script.calls.push_back("optimizeCameraIteration");
        script.prefixes.push_back(prefix);
        project(Eigen::Vector2d(1.0, 0.0));
        // With convergesAt 3 the third call returns true. The count is right only if the log was
        // empty when the phase began.
        return script.convergesAt != 0 && script.prefixes.size() == script.convergesAt;
    }
    std::vector<std::string> cameraParametersStillMoving() const override { return {"camera 0 k4"}; }
    void initImuPhase() override {
        script.calls.push_back("initImuPhase");
        // The camera phase's projections and angles are gone after this, so the run has to copy
        // them before it starts the camera-IMU phase.
        projected.clear();
        angles.clear();
        // Restarts the iteration count. After a full run the log therefore holds the prefixes of
        // the camera-IMU phase alone.
        script.prefixes.clear();
    }
    bool optimizeImuIteration(const std::string &prefix) override {
        script.calls.push_back("optimizeImuIteration");
        script.prefixes.push_back(prefix);
        project(Eigen::Vector2d(0.0, 2.0));
        // This phase never converges, so it always uses up its iteration limit.
        return false;
    }
    const calibcore::Calibration<double> &cameraCalibration() const override { return camera; }
    const calibcore::Calibration<double> &imuCalibration() const override { return imu; }
    const calibcore::Calibration<double> *keptCameraCalibration() const override { return nullptr; }
    void forEachAcceptedCorners(const CornerVisitor &visit) const override {
        for (const auto &[key, found] : corners) visit(key, found);
    }
    const calibcore::Vector2dList *projections(const FrameCameraKey &key) const override {
        const auto it = projected.find(key);
        // Null means that the image has no projection. A pointer into the map stays valid while
        // the entry exists, which is until initImuPhase clears the map.
        return it == projected.end() ? nullptr : &it->second;
    }
    const calibcore::Vector2dList *viewAngles(const FrameCameraKey &key) const override {
        const auto it = angles.find(key);
        return it == angles.end() ? nullptr : &it->second;
    }

private:
    // Target corners 0..2 at (0, 0), (2, 2), (4, 4), moved by `offset`.
    void project(const Eigen::Vector2d &offset) {
        bool first = true;
        for (const auto &entry : corners) {
            // Leaves out the first image in key order, which then has accepted corners but no
            // projection. The flag is local, so the same image is left out on every call.
            if (!script.projectEveryImage && first) {
                first = false;
                continue;
            }
            calibcore::Vector2dList points, seen;
            for (int i = 0; i < 3; ++i) {
                // Corner 2 lands on (5, 4) in the camera phase and on (4, 6) in the camera-IMU
                // phase. Its detection at (5, 5) is thus off by 1 and by √2.
                points.push_back(Eigen::Vector2d(2.0 * i, 2.0 * i) + offset);
                seen.push_back(Eigen::Vector2d(0.1 * i, 0.2 * i) + offset);
            }
            projected[entry.first] = points;
            angles[entry.first] = seen;
        }
    }

    Script &script;
    std::shared_ptr<calibcore::VioDataset> dataset;
    calibcore::Calibration<double> camera, imu;
    std::map<FrameCameraKey, calibcore::DetectedCorners> corners;
    std::map<FrameCameraKey, calibcore::Vector2dList> projected;
    std::map<FrameCameraKey, calibcore::Vector2dList> angles;
};

// Datasets stand in for the loaders, except in the tests that name the real
// ones: the dataset path only has to exist (a folder, or an empty file with a
// video extension).
class CalibrationRun : public testing::Test {
protected:
    // Sets the shape of the fake dataset and returns a folder that exists. Call it before run,
    // whose loader reads these fields.
    std::string recording(std::size_t cameras) {
        datasetCameras = cameras;
        datasetHasImu = true;
        return folder.str();
    }
    std::string video() {
        datasetCameras = 1;
        datasetHasImu = false;
        // The file has no content, as the extension alone marks it as a video and the fake loader
        // never opens it.
        return folder.write("board.mkv", "");
    }

    // Runs with scripted phases; stdout and stderr are kept.
    std::string run(Args &args) {
        // GoogleTest allows one capture per stream at a time, so a test must not be capturing when
        // it calls this.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::string result;
        // errorOf turns an exception into text, so both captures are ended below even when the run
        // throws.
        error = errorOf([&] {
            result = orvanta::calibration::run(
                args,
                [&](const calibcore::LoadDatasetArgs &datasetArgs) -> std::shared_ptr<calibcore::VioDataset> {
                    loaded.push_back(datasetArgs);
                    // Two frames 100 ms apart, so a run gives two rows per camera.
                    return std::make_shared<FakeDataset>(datasetCameras, std::vector<std::int64_t>{0, 100000000},
                                                         datasetHasImu);
                },
                [&](const Args &) {
                    ++factoryCalls;
                    return std::make_unique<ScriptedPhases>(script);
                });
        });
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        // Empty both when the run threw and when it returned nothing, so a test has to look at
        // error to tell the two apart.
        return result;
    }

    ScratchFolder folder;
    std::size_t datasetCameras = 1;
    bool datasetHasImu = true;
    std::vector<calibcore::LoadDatasetArgs> loaded;
    ScriptedPhases::Script script;
    int factoryCalls = 0;
    std::string out, err, error;
};

TEST_F(CalibrationRun, MissingDatasetIsANoticeAndAnEmptyResult) {
    Args args;
    args.dataset_path = folder.file("nothing");
    args.cache_folder = folder.file("cache");
    EXPECT_EQ(run(args), "");
    EXPECT_EQ(error, "<no exception>");
    EXPECT_EQ(err, "No such folder: " + args.dataset_path + "\n");
    // The path has not gained its trailing slash and the folder was not made, which shows that the
    // check stops at the missing dataset before it completes anything.
    EXPECT_EQ(args.cache_folder, folder.file("cache"));
    EXPECT_FALSE(std::filesystem::exists(folder.file("cache")));
    EXPECT_EQ(factoryCalls, 0);
}

TEST_F(CalibrationRun, ChecksCompleteTheArguments) {
    Args args;
    args.dataset_path = recording(1);
    args.use_base_calibration = true;
    args.cache_folder = folder.file("cache");
    EXPECT_TRUE(orvanta::calibration::checkArgs(args));
    EXPECT_EQ(args.base_calibration_path, args.dataset_path + "/calibration.json");
    // The cache folder is created and its path gets a slash, so that file names can be appended to
    // it. The second check below must not add another.
    EXPECT_EQ(args.cache_folder, folder.file("cache") + "/");
    EXPECT_TRUE(std::filesystem::is_directory(folder.file("cache")));
    EXPECT_FALSE(args.visual_only);
    // A second check leaves a completed record as it is.
    EXPECT_TRUE(orvanta::calibration::checkArgs(args));
    EXPECT_EQ(args.cache_folder, folder.file("cache") + "/");
}

TEST_F(CalibrationRun, VideoChecks) {
    Args args;
    args.dataset_path = video();
    args.use_base_calibration = true;
    testing::internal::CaptureStderr();
    // The flag stands for calibration.json inside the dataset folder, and a video file has no such
    // folder.
    EXPECT_EQ(errorOf([&] { orvanta::calibration::checkArgs(args); }),
              "Orvanta --use_base_calibration is not supported for video file input.");
    testing::internal::GetCapturedStderr();
    args.base_calibration_path = folder.file("given.json");
    // The flag is still set, but a path given outright replaces the lookup in the folder, so the
    // video is accepted.
    EXPECT_TRUE(orvanta::calibration::checkArgs(args));
    EXPECT_TRUE(args.visual_only);
    EXPECT_EQ(args.base_calibration_path, folder.file("given.json"));
}

TEST_F(CalibrationRun, VideoRunsVisualOnly) {
    Args args;
    args.dataset_path = video();
    args.tag_size = 0.04f; // visual-only comes from the video check alone
    const nlohmann::json result = nlohmann::json::parse(run(args));
    EXPECT_EQ(error, "<no exception>");
    EXPECT_TRUE(args.visual_only);
    EXPECT_FLOAT_EQ(args.tag_size, 0.04f);
    EXPECT_NE(out.find("Enabling visual-only calibration mode.\n"), std::string::npos);
    EXPECT_NE(out.find("Skipping IMU-camera extrinsics calibration.\n"), std::string::npos);
    EXPECT_EQ(out.find("IMU-camera extrinsics calibration phase"), std::string::npos);
    EXPECT_FALSE(result["calibration"].contains("accelerometer"));
    EXPECT_FALSE(result["calibration"].contains("gyroscope"));
    // The script converges at its third iteration, so there are three camera iterations and no
    // camera-IMU call.
    EXPECT_EQ(script.calls,
              (std::vector<std::string>{"setDataset", "detectCorners", "initCameraPhase", "optimizeCameraIteration",
                                        "optimizeCameraIteration", "optimizeCameraIteration"}));
    // The total in the prefix is the default iteration limit, not the number of iterations that
    // were run.
    EXPECT_EQ(script.prefixes, (std::vector<std::string>{"Iteration 1/70. ", "Iteration 2/70. ", "Iteration 3/70. "}));
    const nlohmann::json &rows = result["report"]["data"];
    ASSERT_EQ(rows.size(), 2u);
    // Corners 0 and 2 lie at x = 0 and 4 and are moved by 1. Their detections have the same x and
    // are 1 px lower in y, hence both errors are 1.
    EXPECT_EQ(rows[0]["reprojected_cam_px"], nlohmann::json({1.0, 5.0}));
    EXPECT_EQ(rows[0]["error_cam"], nlohmann::json({1.0, 1.0}));
    EXPECT_FALSE(rows[0].contains("error_cam_imu"));
}

TEST_F(CalibrationRun, CameraImuRunInOrderWithOneLineResult) {
    Args args;
    args.dataset_path = recording(2);
    args.tag_size = 0.04f;
    args.imu_iterations = 4;
    args.output = folder.file("calibration.json");
    args.report_path = folder.file("report.json");
    const std::string text = run(args);
    ASSERT_EQ(error, "<no exception>");
    // The returned text stays on one line, also when the output and report files are written.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.rfind("{\"calibration\":{", 0), 0u);
    const nlohmann::json result = nlohmann::json::parse(text);
    std::vector<std::string> keys;
    for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"calibration", "report"}));

    EXPECT_EQ(script.calls,
              (std::vector<std::string>{"setDataset", "detectCorners", "initCameraPhase", "optimizeCameraIteration",
                                        "optimizeCameraIteration", "optimizeCameraIteration", "initImuPhase",
                                        "optimizeImuIteration", "optimizeImuIteration", "optimizeImuIteration",
                                        "optimizeImuIteration"}));
    // Just the four camera-IMU prefixes are left, because initImuPhase cleared those of the camera
    // phase.
    EXPECT_EQ(script.prefixes.back(), "Iteration 4/4. ");
    EXPECT_FALSE(args.visual_only);
    // Only the camera-IMU calibration carries this bias, so finding it shows that the result was
    // taken from the last phase.
    EXPECT_EQ(result["calibration"]["accelerometer"]["additiveBias"], nlohmann::json({0.1, 0.2, 0.3}));
    EXPECT_TRUE(std::filesystem::exists(args.output));
    EXPECT_TRUE(std::filesystem::exists(args.report_path));
    const std::size_t cameraBanner = out.find("\n--- Camera calibration phase\n");
    const std::size_t imuBanner = out.find("\n--- IMU-camera extrinsics calibration phase\n");
    ASSERT_NE(cameraBanner, std::string::npos);
    ASSERT_NE(imuBanner, std::string::npos);
    EXPECT_LT(cameraBanner, imuBanner);

    const nlohmann::json &rows = result["report"]["data"];
    ASSERT_EQ(rows.size(), 4u); // two frames, two cameras
    // Rows go through the cameras within a frame, so row 1 is the first frame seen by the second
    // camera.
    EXPECT_EQ(rows[1]["camera_ind"], 1);
    // Still present although initImuPhase threw these projections away, so they must have been
    // copied earlier.
    EXPECT_EQ(rows[1]["reprojected_cam_px"], nlohmann::json({1.0, 5.0}));
    EXPECT_EQ(rows[1]["reprojected_cam_imu_py"], nlohmann::json({2.0, 6.0}));
    // Corner 2 is projected at (4, 6) and detected at (5, 5), so it is off by 1 in each direction.
    EXPECT_NEAR(rows[1]["error_cam_imu"][1].get<double>(), std::sqrt(2.0), 1e-15);
    // Each phase's view angles are carried with its projections.
    // (Corners 0 and 2; the camera phase's angles moved by 1 in x, the other's
    // by 2 in y.)
    EXPECT_EQ(rows[1]["view_polar_cam"], nlohmann::json({0.1 * 0 + 1.0, 0.1 * 2 + 1.0}));
    EXPECT_EQ(rows[1]["view_azimuth_cam_imu"], nlohmann::json({0.2 * 0 + 2.0, 0.2 * 2 + 2.0}));
}

TEST_F(CalibrationRun, TimeSynchronisationNoticeOnlyWithoutShiftOrOffsetEstimation) {
    const std::string path = recording(1);
    const std::string notice = "No --shift_frame_timestamps_seconds or --opt_cam_time_offset. Assuming the camera and "
                               "IMU sensors are time-synchronized.\n";
    // The notice needs both a zero shift and no offset estimation. Negative zero compares equal to
    // zero, so it counts as no shift.
    const std::tuple<double, bool, bool> cases[] = {
        {0.0, false, true}, {0.01, false, false}, {0.0, true, false}, {-0.0, false, true}};
    for (const auto &[shift, offset, expected] : cases) {
        Args args;
        args.dataset_path = path;
        args.tag_size = 0.04f;
        args.shift_frame_timestamps_seconds = shift;
        args.opt_cam_time_offset = offset;
        run(args);
        ASSERT_EQ(error, "<no exception>");
        EXPECT_EQ(out.find(notice) != std::string::npos, expected) << shift << " " << offset;
    }
}

TEST_F(CalibrationRun, NoIterationsReportTheInitialProjections) {
    Args args;
    args.dataset_path = video();
    // No iteration runs, so the projections in the report are those made by initCameraPhase.
    args.cam_iterations = 0;
    const nlohmann::json result = nlohmann::json::parse(run(args));
    EXPECT_EQ(script.prefixes.size(), 0u);
    EXPECT_EQ(result["report"]["data"][0]["reprojected_cam_px"], nlohmann::json({1.0, 5.0}));
}

// A phase that the iteration limit cuts short still gives its result, with a
// warning that names the parameters the camera phase was still moving; one
// that converges, or is asked for no iteration, says nothing.
TEST_F(CalibrationRun, APhaseCutShortByItsLimitWarns) {
    struct Case {
        std::uint64_t convergesAt, cameraIterations;
        bool cameraWarning;
    };
    const std::string cameraWarning = "Orvanta WARN: the camera phase stopped at its limit of 5 iterations before "
                                      "converging; still moving: camera 0 k4; its result is the last iterate.\n";
    // The cases are convergence at 3 of 5 iterations, no convergence within 5, and a limit of 0,
    // where nothing was cut short and no warning is due.
    for (const Case &c : {Case{3, 5, false}, Case{0, 5, true}, Case{0, 0, false}}) {
        Args args;
        args.dataset_path = video();
        args.cam_iterations = c.cameraIterations;
        // Convergence is judged by the number of logged prefixes, so those of the case before
        // would upset the count.
        script = ScriptedPhases::Script();
        script.convergesAt = c.convergesAt;
        EXPECT_FALSE(run(args).empty());
        EXPECT_EQ(err.find(cameraWarning) != std::string::npos, c.cameraWarning) << err;
        // Looks for any warning at all, so one with a different wording also fails the quiet
        // cases.
        EXPECT_EQ(err.find("WARN") != std::string::npos, c.cameraWarning) << err;
    }
    Args args;
    args.dataset_path = recording(1);
    args.tag_size = 0.04f;
    args.imu_iterations = 4;
    run(args); // the scripted camera-IMU phase never converges
    // The script still has convergesAt 0 from the last case, so the camera phase runs to its limit
    // here as well. The test therefore looks for the camera-IMU line alone, which names no
    // parameters.
    EXPECT_NE(err.find("Orvanta WARN: the camera-IMU phase stopped at its limit of 4 iterations before converging; "
                       "its result is the last iterate.\n"),
              std::string::npos)
        << err;
}

TEST_F(CalibrationRun, NoCornersAbort) {
    Args args;
    args.dataset_path = video();
    script.cornerCount = 0;
    args.output = folder.file("calibration.json");
    // Finding no corners ends the run with a printed notice and an empty result, not an exception,
    // and no calibration file is left behind.
    EXPECT_EQ(run(args), "");
    EXPECT_EQ(error, "<no exception>");
    EXPECT_NE(out.find("\n--- Camera calibration phase\nAborting.\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(args.output));
}

TEST_F(CalibrationRun, AcceptedImageWithoutProjectionIsAnError) {
    Args args;
    args.dataset_path = video();
    // The first image has accepted corners but no projection, and the run must fail on it instead
    // of dropping its row.
    script.projectEveryImage = false;
    run(args);
    EXPECT_EQ(error, "invalid map<K, T> key");
}

TEST_F(CalibrationRun, TargetErrorsStopBeforeTheState) {
    Args args;
    // A recording can't run without a tag size, while the video tests above get by without one.
    args.dataset_path = recording(2);
    run(args);
    EXPECT_EQ(error, "Orvanta No calibration pattern provided. Please provide --tag_size.");
    // The pattern is checked before the phases are made, so the factory is never reached.
    EXPECT_EQ(factoryCalls, 0);
}

} // namespace

namespace {

TEST_F(CalibrationRun, DatasetArgumentsComeFromTheRecord) {
    Args args;
    args.dataset_path = recording(1);
    args.tag_size = 0.04f;
    args.preload_images = true;
    args.shift_frame_timestamps_seconds = 0.25;
    args.duplicate_image_tolerance = 0.5;
    args.base_calibration_path = "base.json";
    args.pose_name = "mocap";
    args.video_filter = "scale=16:12";
    // The outcome of the run is not checked: the loader records its arguments before it returns
    // the dataset, which is enough here. The base calibration file need not exist for that.
    run(args);
    ASSERT_EQ(loaded.size(), 1u);
    const calibcore::LoadDatasetArgs &d = loaded[0];
    EXPECT_EQ(d.dataset_path, args.dataset_path);
    EXPECT_TRUE(d.preload_images);
    EXPECT_EQ(d.shift_frame_timestamps_seconds, 0.25);
    EXPECT_EQ(d.duplicate_image_tolerance, 0.5);
    EXPECT_EQ(d.base_calibration_path, "base.json");
    EXPECT_EQ(d.pose_name, "mocap");
    EXPECT_EQ(d.video_filter, "scale=16:12");
}

TEST_F(CalibrationRun, LoaderChoosesByExtensionOnly) {
    // A folder named like a video is still opened as a video.
    std::filesystem::create_directories(folder.file("looks.mp4"));
    calibcore::LoadDatasetArgs videoArgs;
    videoArgs.dataset_path = folder.file("looks.mp4");
    testing::internal::CaptureStderr();
    // The message comes from the video loader, so the extension has decided and not whether the
    // path is a file or a folder.
    EXPECT_EQ(errorOf([&] { orvanta::calibration::loadDataset(videoArgs); }),
              "Orvanta Failed to determine input video resolution.");
    calibcore::LoadDatasetArgs folderArgs;
    folderArgs.dataset_path = folder.file("missing");
    // A path without a video extension goes to the folder loader, which throws when there is
    // nothing there. The printed notice of a missing folder belongs to the argument check, which
    // is not run here.
    EXPECT_EQ(errorOf([&] { orvanta::calibration::loadDataset(folderArgs); }),
              "Orvanta No dataset found in: " + folderArgs.dataset_path);
    testing::internal::GetCapturedStderr();
}

} // namespace
