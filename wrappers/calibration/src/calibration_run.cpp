/*
 * Drives a calibration from arguments to result. checkArgs completes the arguments, the loader
 * supplies the dataset, and the phases object then detects corners and iterates the camera phase.
 * Corner projections are copied out before the camera-IMU phase runs, unless the run is visual
 * only, in which case that phase is skipped. The result is a JSON text with the calibration and
 * the report, or an empty string when the dataset path does not exist or no corners are found.
 */
#include "orvanta/calibration/calibration_run.h"

#include "orvanta/calibration/calibration_report.h"
#include "orvanta/calibration/calibration_writer.h"
#include "orvanta/calibration/dataset_io_jsonl.h"
#include "orvanta/calibration/dataset_io_video.h"
#include "orvanta/calibration/pattern_setup.h"
#include "orvanta/calibration/run.h"
#include "orvanta/calibration/util.h"

#include "util/base/error.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace orvanta {
namespace calibration {

namespace {

void createCacheFolder(const std::string &folder) {
    // Creates a single level only: the parent must exist, or create_directory throws. An empty
    // name means no cache folder is wanted.
    if (!folder.empty() && !std::filesystem::exists(folder)) std::filesystem::create_directory(folder);
}

calibcore::LoadDatasetArgs datasetArgsOf(const Args &args) {
    // Called after checkArgs, so base_calibration_path already holds the default when one applies.
    calibcore::LoadDatasetArgs datasetArgs;
    datasetArgs.dataset_path = args.dataset_path;
    datasetArgs.preload_images = args.preload_images;
    datasetArgs.shift_frame_timestamps_seconds = args.shift_frame_timestamps_seconds;
    datasetArgs.duplicate_image_tolerance = args.duplicate_image_tolerance;
    datasetArgs.base_calibration_path = args.base_calibration_path;
    datasetArgs.pose_name = args.pose_name;
    datasetArgs.video_filter = args.video_filter;
    return datasetArgs;
}

// Runs `step` with "Iteration i/limit. " until it reports convergence or the
// limit (read before every iteration) is reached; false when the limit ended
// a run of at least one iteration.
template <class Step>
bool runIterations(const std::uint64_t &limit, Step step) {
    // A limit of zero counts as converged, so a phase that was deliberately given no iterations
    // raises no warning.
    bool converged = limit == 0;
    // With a limit of 3, a step that converges on its second call ends the loop there; one that
    // never does is called three times and false is returned.
    for (std::uint64_t i = 1; i <= limit && !converged; ++i)
        converged = step(formatString("Iteration %zu/%zu. ", i, limit));
    std::printf("\n");
    return converged;
}

// A result that the iteration limit cut short is still written, but never
// without saying so.
void warnNotConverged(const char *phase, std::uint64_t limit, const std::vector<std::string> &moving) {
    std::string names;
    // Joins the names without a leading separator: "a" and "b" become "a, b".
    for (const std::string &name : moving) names += (names.empty() ? "" : ", ") + name;
    // Pushes out buffered progress text so that it appears before the warning.
    std::fflush(stdout);
    util::warn("the %s phase stopped at its limit of %zu iterations before converging%s%s; its "
               "result is the last iterate.\n",
               phase, std::size_t(limit), names.empty() ? "" : "; still moving: ", names.c_str());
}

CornerReportMap cameraPhaseReports(const CalibrationPhases &phases) {
    CornerReportMap reports = makeCornerReportMap();
    phases.forEachAcceptedCorners([&](const calibcore::FrameCameraKey &key, const calibcore::DetectedCorners &found) {
        const calibcore::Vector2dList *projected = phases.projections(key);
        // After the camera phase an accepted corner set without projections is treated as an
        // error, whereas addImuPhaseProjections merely skips it.
        if (!projected) throw std::out_of_range("invalid map<K, T> key");
        CornerReport report;
        report.cornerIds = found.corner_ids;
        report.detected = found.corners;
        // Copied, not referenced, because the IMU phase works on the same state and its
        // projections are read through the same call.
        report.reprojectedCam = *projected;
        if (const calibcore::Vector2dList *angles = phases.viewAngles(key)) report.viewAnglesCam = *angles;
        reports.insert_or_assign(key, std::move(report));
    });
    return reports;
}

void addImuPhaseProjections(const CalibrationPhases &phases, CornerReportMap &reports) {
    phases.forEachAcceptedCorners([&](const calibcore::FrameCameraKey &key, const calibcore::DetectedCorners &) {
        const auto it = reports.find(key);
        const calibcore::Vector2dList *projected = phases.projections(key);
        // Adds to existing entries only. A frame without a projection from this phase keeps an
        // empty list, which the report takes as a sign to omit the columns.
        if (it == reports.end() || !projected) return;
        it->second.reprojectedCamImu = *projected;
        if (const calibcore::Vector2dList *angles = phases.viewAngles(key)) it->second.viewAnglesCamImu = *angles;
    });
}

} // namespace

// Completes args in place as well as checking them, so it has to run before anything reads the
// paths. A missing dataset returns false; an unsupported combination throws.
bool checkArgs(Args &args) {
    if (!std::filesystem::exists(args.dataset_path)) {
        std::fprintf(stderr, "No such folder: %s\n", args.dataset_path.c_str());
        return false;
    }
    if (args.use_base_calibration && args.base_calibration_path.empty()) {
        if (isVideoFile(args)) {
            util::throwReportedError("--use_base_calibration is not supported for video file input.");
        }
        // An explicit path wins; the default inside the dataset folder applies only when none was
        // given.
        args.base_calibration_path = joinPath(args.dataset_path, "calibration.json");
    }
    // Sends video input down the camera-only branch of run().
    if (isVideoFile(args)) args.visual_only = true;
    if (!args.cache_folder.empty()) {
        // The folder is stored with a trailing slash, so "cache" becomes "cache/", and the phases
        // receive it in that form.
        if (args.cache_folder.back() != '/') args.cache_folder += "/";
        createCacheFolder(args.cache_folder);
    }
    return true;
}

std::shared_ptr<calibcore::VioDataset> loadDataset(const calibcore::LoadDatasetArgs &args) {
    // isVideoFile takes an Args, so the path is wrapped in an otherwise default one. The loader is
    // thus chosen by the same test that checkArgs applies.
    Args pathOnly;
    pathOnly.dataset_path = args.dataset_path;
    if (isVideoFile(pathOnly)) return load_video(args);
    return load_jsonl(args);
}

std::string run(Args &args, const DatasetLoader &load, const CalibrationPhasesFactory &createPhases) {
    if (!checkArgs(args)) return std::string();
    createCacheFolder(args.cache_folder);

    const std::shared_ptr<calibcore::VioDataset> dataset = load(datasetArgsOf(args));
    const bool hasImu = dataset->hasImu();
    const bool singleCamera = dataset->cameraCount() == 1;
    // Must come before createPhases, which receives the arguments and, in StatePhases, copies
    // them.
    setupPattern(args, singleCamera, hasImu);

    const std::unique_ptr<CalibrationPhases> phases = createPhases(args);
    phases->setDataset(dataset);

    std::printf("\n--- Camera calibration phase\n");
    if (phases->detectCorners() == 0) {
        std::printf("Aborting.\n");
        std::fflush(stdout);
        return std::string();
    }
    phases->initCameraPhase();
    if (!runIterations(args.cam_iterations,
                       [&](const std::string &prefix) { return phases->optimizeCameraIteration(prefix); }))
        warnNotConverged("camera", args.cam_iterations, phases->cameraParametersStillMoving());
    // Taken here because the projections still belong to the camera phase; after initImuPhase that
    // can no longer be relied on.
    CornerReportMap reports = cameraPhaseReports(*phases);

    nlohmann::json result = nlohmann::json::object();
    if (args.visual_only) {
        std::printf("Skipping IMU-camera extrinsics calibration.\n");
        const calibcore::Calibration<double> &calibration = phases->cameraCalibration();
        // Passing the calibration as its own extrinsics source leaves its transforms as they are,
        // and the null IMU calibration keeps the gyroscope and accelerometer sections out of the
        // file.
        result["calibration"] = writeCalibration(args, calibration, &calibration, nullptr);
        result["report"] = buildReport(args, *dataset, calibration, reports);
    } else {
        std::printf("\n--- IMU-camera extrinsics calibration phase\n");
        if (args.shift_frame_timestamps_seconds == 0.0 && !args.opt_cam_time_offset) {
            std::printf("No --shift_frame_timestamps_seconds or --opt_cam_time_offset. Assuming the camera and IMU "
                        "sensors are time-synchronized.\n");
        }
        phases->initImuPhase();
        if (!runIterations(args.imu_iterations,
                           [&](const std::string &prefix) { return phases->optimizeImuIteration(prefix); }))
            warnNotConverged("camera-IMU", args.imu_iterations, {});
        addImuPhaseProjections(*phases, reports);
        const calibcore::Calibration<double> &calibration = phases->imuCalibration();
        // When the state kept the camera calibration, the relative placement of the cameras comes
        // from there and the placement against the IMU from this phase.
        result["calibration"] = writeCalibration(args, calibration, phases->keptCameraCalibration(), &calibration);
        result["report"] = buildReport(args, *dataset, calibration, reports);
    }
    std::fflush(stdout);
    return result.dump();
}

std::string run(Args &args) { return run(args, loadDataset, createCalibrationPhases); }

} // namespace calibration
} // namespace orvanta
