/*
 * Plays a recording into a tracking session. The thread that drives the replay, either its own or
 * the caller's, pulls samples through the input chain and puts them on a queue, whose worker paces
 * them, feeds the session and runs the input and pacing callbacks. Outputs come back through a
 * hook that passes them to the caller's callbacks. The threads share atomic flags and one stored
 * failure, which ends the pulling and is rethrown by `close()`. At the end of the input the queue
 * is emptied and outputs are awaited before the session is destroyed.
 */
#include "api/session/builder_data.h"
#include "api/session/internal_api.h"
#include "parameters/command_line_parameters.h"
#include "replay/filters/simple_filters.h"
#include "replay/reader/recording_folder.h"
#include "replay/session/frame_dispatch.h"
#include "replay/session/input_chain.h"
#include "replay/session/internal_replay.h"
#include "replay/session/latency_statistics.h"
#include "replay/session/playback_pacer.h"
#include "replay/session/replay_builder_data.h"
#include "replay/session/replay_driver.h"
#include "replay/session/replay_parameters.h"
#include "replay/session/replay_progress_settings.h"
#include "replay/session/sample_feeding.h"
#include "replay/video/auxiliary_video.h"
#include "replay/video/output_frames.h"
#include "replay/video/replay_video_setup.h"
#include "util/base/data_warnings.h"
#include "util/base/error.h"
#include "util/base/error_text.h"
#include "util/base/map_events.h"
#include "util/io/file_util.h"
#include "util/io/process.h"
#include "util/threads/bounded_processing_queue.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

namespace replay {
namespace {

// A custom path must exist even if the session already carries calibration JSON. That JSON then
// wins over either file, and an empty path is an error only without it.
std::string calibrationText(const CommandLineParameters &record, const api::BuilderData &session,
                            const std::string &folder) {
    std::string path;
    const std::string &custom = record.options.calibrationPath;
    if (!custom.empty()) {
        if (!util::fileExists(custom)) util::throwError("Custom calibration not found at %s.", custom.c_str());
        path = custom;
    } else {
        path = findInFolderOrParent(folder, "calibration.json");
    }
    if (!session.calibrationJson.empty()) return session.calibrationJson;
    if (path.empty()) util::throwError("No calibration found. Place `calibration.json` in the data folder.");
    return util::readFile(path);
}

// The constructor does the whole set-up, so a finished object has an open recording, a built
// session and a complete input chain. Calls through `internalApi` check it for null, since the
// session may not offer that interface and it is cleared when the session ends.
class InternalReplayImpl : public InternalReplay {
public:
    explicit InternalReplayImpl(ReplayBuilderData &data)
        : dataWarningsBefore(util::dataWarningCount()), mapEventsBefore(util::mapEventCounts()) {
        checkRecordingFolder(data.dataFolder);
        api::BuilderData &session = sessionSettingsOf(data);
        ReplayParameters settled = settleReplayParameters(data, session);
        record = settled.record;
        dispatchSettings = dispatchSettingsOf(record->parameters, data.dataFolder);
        dispatchSettings.stereoAsked = settled.stereoAsked;
        progressSettings = ReplayProgressSettings::fromParameters(record->parameters);
        // The queue has to exist before `pinFeedingThread` runs at the end of the constructor.
        startQueueAndTiming(record->parameters);

        const std::string calibration = calibrationText(*record, session, data.dataFolder);
        const nlohmann::json calibrationJson = parseCalibration(calibration, record->options);
        VideoSetupResult videos = openRecording(data, calibrationJson);
        // Must come after the videos are opened, which yields the frame sizes, and before
        // `build()`, which needs them. It also reads `videos.inputs`, which the chain takes over
        // further down.
        shareCameraInputs(session, calibration, *videos.inputs);
        vio = data.vioBuilder.build();
        vioView = vio.get();
        internalApi = dynamic_cast<api::InternalAPI *>(vio.get());

        inputChain = buildInputChain(
            {reader, videoCameras, std::move(videos.inputs), data.dataFolder, settled.skipUntilSeconds}, *record);
        pinFeedingThread(record->parameters.core.replayCpuAffinity);
    }

    ~InternalReplayImpl() override {
        // `close()` rethrows a stored failure, and an exception that leaves a destructor ends the
        // process, so it is printed instead.
        try {
            close();
        } catch (const std::exception &e) {
            // A failure that no close() call collected.
            util::printError(util::withoutErrorPrefix(e.what()));
        }
    }

    void startReplay() override {
        driver.startThread([this] {
            // An empty thread id tells the driver that no new thread was started.
            if (thread) {
                util::warn("Replay thread already exists!");
                return std::thread::id();
            }
            thread = std::make_unique<std::thread>([this] {
                try {
                    runReplay();
                } catch (...) {
                    // An exception leaving a thread function would end the process, so it is
                    // stored for `close()`. `finishInput()` still has to run, because it sets the
                    // flag that `close()` waits for.
                    fail(std::current_exception());
                    finishInput();
                }
                driver.leave();
            });
            return thread->get_id();
        });
    }

    void runReplay() override {
        // The turn is held for the whole loop, while `replayOneLine()` takes one for a single
        // sample.
        const ReplayDriver::Turn turn = driver.enter();
        while (pullOne()) {
        }
    }

    bool replayOneLine() override {
        const ReplayDriver::Turn turn = driver.enter();
        return pullOne();
    }

    void setPlaybackSpeed(double speed) override {
        // Only a warning: the negative speed is still stored and used.
        if (record->parameters.core.liveReplay && speed < 0) {
            util::warn("Should use positive playback speed with liveReplay.");
        }
        playbackSpeed = speed;
    }

    // Read for each sample on the worker, so a change also applies to samples already queued. In
    // input-only mode samples are still paced and shown to the input and pacing callbacks.
    void setInputOnly(bool inputOnly) override { feedSession = !inputOnly; }

    void setOutputCallback(OutputCallback callback) override {
        outputCallback = std::move(callback);
        installOutputHook();
    }

    void setExtendedOutputCallback(ExtendedOutputCallback callback) override {
        extendedOutputCallback = std::move(callback);
        installOutputHook();
        if (internalApi) {
            // Collects the frame sets from which `deliver()` later picks the frames that belong to
            // an output.
            internalApi->setFrameSetCallback(
                [this](std::shared_ptr<const tracker::FrameSet> set) { outputFrames.addFrameSet(std::move(set)); });
        }
    }

    void close() override {
        // The queued samples are fed without their pacing waits.
        pacer.interrupt();
        // An empty task pushed with `true` makes this call wait until the worker has run it, and
        // so until the samples queued before it are done.
        queue->push([] {}, true);
        // From here on `pullOne()` takes no further sample and ends the input instead.
        closing = true;
        while (thread && started && !finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A thread that had not reached its first `pullOne()` is not waited for above, but it
        // finds `closing` set and ends by itself, so the join returns. Resetting the pointer lets
        // a second `close()` pass through.
        if (thread && thread->joinable()) {
            thread->join();
            thread.reset();
        }
        std::exception_ptr error;
        {
            std::lock_guard<std::mutex> guard(failureLock);
            // The swap hands the failure out once, so a second `close()` does not throw it again.
            // `failureReported` stays set, so later failures are not stored either.
            std::swap(error, failure);
        }
        if (error) std::rethrow_exception(error);
    }

    void setInputCallback(InputCallback callback) override { inputCallback = std::move(callback); }
    void setPacingCallback(PacingCallback callback) override { pacingCallback = std::move(callback); }

    void enableVisualization(bool enabled) override {
        if (internalApi) internalApi->setVisualizationEnabled(enabled);
    }

    void connectDebugAPI(odometry::DebugAPI &debugApi) override {
        if (internalApi) internalApi->connectDebugAPI(&debugApi);
    }

    bool getInputFilter(int kind) override {
        // Points at the member that holds the stage, so the first call can fill it and later calls
        // find the same stage. Both effects can be stacked: after kind 0 and then kind 1, the
        // occlusion pulls from the GNSS pause, which pulls from the chain built at set-up.
        std::shared_ptr<odometry::ToggledInputFilter> *stage = kind == 0   ? &gnssPause
                                                               : kind == 1 ? &simulatedOcclusion
                                                                           : nullptr;
        if (!stage) return false;
        if (!*stage) {
            // Made once, at the end of the chain as it stands now.
            *stage = kind == 0 ? odometry::createInputFilterGnssPause(inputChain)
                               : odometry::createInputFilterSimulatedOcclusion(
                                     inputChain, record->parameters.tracker.occlusionDarkening);
            inputChain = *stage;
        }
        return (*stage)->toggle();
    }

    orvanta::ReplayProgress progress() const override {
        const odometry::ReadingCounts counts = reader->readingCounts();
        orvanta::ReplayProgress progress;
        progress.linesRead = counts.linesRead;
        progress.linesSkipped = counts.linesSkipped;
        progress.framesFed = framesFed.load();
        progress.finished = finished.load();
        // The counters belong to the process, so the value from the start is taken off: 12
        // warnings before and 15 now give 3.
        progress.dataWarnings = std::size_t(util::dataWarningCount() - dataWarningsBefore);
        progress.mapEventsCounted = progressSettings.mapEventsCounted;
        const util::MapEventCounts events = util::mapEventCounts() - mapEventsBefore;
        progress.loopClosuresApplied = std::size_t(events.loopClosuresApplied);
        progress.loopClosuresRefused = std::size_t(events.loopClosuresRefused);
        progress.relocalisations = std::size_t(events.relocalisations);
        return progress;
    }

    CommandLineParameters &getParameters() override { return *record; }
    orvanta::Vio *getVio() override { return vioView; }

private:
    static api::BuilderData &sessionSettingsOf(ReplayBuilderData &data) {
        // The builder data stays owned by the builder, so what `shareCameraInputs` writes through
        // this reference is there when `build()` runs.
        auto *session = dynamic_cast<api::BuilderData *>(data.vioBuilder.sharedData().get());
        if (!session) util::throwInternalError(2366);
        return *session;
    }

    void startQueueAndTiming(const odometry::Parameters &parameters) {
        // A negative size becomes 0 before the cast; -1 would otherwise turn into an enormous
        // unsigned size.
        queue = std::make_unique<util::BoundedProcessingQueue>(
            static_cast<std::size_t>(std::max(0, parameters.core.replayQueueSize)), "replayQueue");
        // Without timing statistics `replayTimer` and `latency` stay null, and the feeding and
        // output code tests for that.
        if (parameters.core.timingStats) {
            util::createTimeStatistics(parameters.core.timingHistory);
            replayTimer = std::make_unique<util::TimeStatistics>("Replay", parameters.core.timingHistory);
            latency = createLatencyStatistics(parameters.core.timingHistory);
        }
    }

    // Also refuses the options of front ends this build does not have.
    static nlohmann::json parseCalibration(const std::string &calibration,
                                           const CommandLineParameters::Options &options) {
        // With `false` as the last argument the parser returns a discarded value instead of
        // throwing, which allows the plain message below.
        nlohmann::json calibrationJson = nlohmann::json::parse(calibration, nullptr, false);
        if (calibrationJson.is_discarded()) util::throwError("The calibration is not valid JSON.");
        if (options.openvx) util::throwError("Compiled without OpenVX support.");
        if (options.openCvFrontend) util::throwError("Compiled without OpenCV frontend support.");
        return calibrationJson;
    }

    // The data reader and the frame sources of the recording folder.
    VideoSetupResult openRecording(ReplayBuilderData &data, const nlohmann::json &calibrationJson) {
        // The last argument uses the same test as the recording-init stage in `buildInputChain`,
        // so reader and chain agree on whether that timing is on.
        reader =
            odometry::createInputJSONL(data.dataFolder, record->parameters, record->options.recordingInitSeconds >= 0);
        VideoSetupResult videos = setUpVideos(*reader, *record, calibrationJson, data.ffmpeg);
        videoCameras = videos.cameras;
        auxiliary = openAuxiliaryVideo(data.dataFolder, *record, calibrationJson, data.ffmpeg);
        return videos;
    }

    // What the session builder needs to know of the cameras before it builds.
    static void shareCameraInputs(api::BuilderData &session, const std::string &calibration,
                                  const odometry::ReplayVideoInputs &inputs) {
        session.calibrationJson = calibration;
        // The builder data may hold earlier entries. Both lists are filled in the same loop, so an
        // index means the same camera in each.
        session.cameraScales.clear();
        session.cameraInputWidths.clear();
        for (const auto &[camera, size] : inputs.frameSizes) {
            session.cameraScales.push_back(size.scale);
            session.cameraInputWidths.push_back(size.width);
        }
    }

    // Runs on the queue's worker, the thread that feeds the session.
    void pinFeedingThread(const std::string &cpus) {
        if (cpus.empty()) return;
        std::exception_ptr affinityError;
        // The affinity has to be set from the worker itself. The task refers to local variables,
        // so the push must wait for it; the error is then rethrown on the constructing thread and
        // fails the set-up.
        queue->push(
            [&] {
                try {
                    util::setCpuAffinity(cpus);
                } catch (...) {
                    affinityError = std::current_exception();
                }
            },
            true);
        if (affinityError) std::rethrow_exception(affinityError);
    }

    // A failure on the queue's worker or the replay thread stops the replay
    // and is reported by close(), never ends the process.
    template <class F>
    void guarded(F &&work) {
        // After a failure the samples still queued are taken off without being handled, so the
        // queue empties quickly.
        if (failed) return;
        try {
            work();
        } catch (...) {
            fail(std::current_exception());
        }
    }

    void fail(std::exception_ptr error) {
        std::lock_guard<std::mutex> guard(failureLock);
        // The first failure wins. If feeding a sample fails and saving the map then fails too,
        // `close()` reports the feeding error.
        if (!failure && !failureReported) failure = error;
        failureReported = true;
        failed = true;
    }

    void finishInput() {
        // Later calls do nothing, so `replayOneLine()` may be called again after the end and just
        // returns false.
        if (finished) return;
        // Waits until the worker is done with the queued samples, since they use the session that
        // is destroyed below.
        queue->push([] {}, true);
        awaitOutputDelivery();
        // Has to come before the session is destroyed, as the count is asked from it.
        reportDroppedOutputs();
        // Cleared ahead of the destruction, so `getVio()` stops handing out the session before it
        // goes away.
        vioView = nullptr;
        try {
            // A map that could not be saved fails the replay.
            if (internalApi) internalApi->finish();
        } catch (...) {
            fail(std::current_exception());
        }
        // A separate try block, so the session is destroyed even when `finish()` threw.
        try {
            vio.reset();
        } catch (...) {
            fail(std::current_exception());
        }
        // Pointed into the session that has just been destroyed.
        internalApi = nullptr;
        // Set last, because `close()` takes it as the sign that the session has ended.
        finished = true;
    }

    // Outputs the session dropped for want of output objects never reached
    // the caller: the replay has lost data, and says so as its failure.
    void reportDroppedOutputs() {
        if (!internalApi) return;
        const std::uint64_t dropped = internalApi->droppedOutputCount();
        if (dropped == 0) return;
        // Thrown and caught on the spot to get a formatted exception for `fail()`, which keeps an
        // earlier failure if there is one.
        try {
            util::throwError("%llu outputs were dropped because the session ran out of output objects (outputs kept "
                             "by the caller, or delivered more slowly than they were made).",
                             static_cast<unsigned long long>(dropped));
        } catch (...) {
            fail(std::current_exception());
        }
    }

    // The session drops outputs still queued for delivery when it is
    // destroyed; the last frames' outputs must reach the callback first. The
    // wait is bounded in case the caller's callback blocks.
    void awaitOutputDelivery() {
        if (!outputHookInstalled || !internalApi) return;
        // The steady clock keeps the ten seconds unaffected by changes of the system time. When
        // they are over, the end goes ahead with whatever has been delivered.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (internalApi->hasOutput() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // One sample from the end of the input chain onto the queue; at the end
    // of the input (or once closing) the session ends and false comes back.
    bool pullOne() {
        started = true;
        // Shared with the queued task, so the sample outlives this call until the worker has
        // handled it.
        auto sample = std::make_shared<odometry::InputSample>();
        bool arrived = false;
        if (!closing && !failed) {
            try {
                arrived = inputChain->next(*sample);
            } catch (...) {
                fail(std::current_exception());
            }
        }
        // `failed` is tested again because the worker may have failed while `next()` was reading.
        // Such a sample is dropped and the input ends.
        if (arrived && !failed) {
            queue->push([this, sample] { guarded([&] { handleSample(*sample); }); }, false);
            return true;
        }
        finishInput();
        return false;
    }

    void handleSample(const odometry::InputSample &sample) {
        if (inputCallback) inputCallback(sample);
        // Runs on the worker, so a long wait holds up the samples behind it in the queue and not
        // the pulling thread directly.
        const double wait = pacer.wait(sample.time, sample.frames.has_value(), playbackSpeed);
        if (feedSession && vio) {
            const odometry::ParametersCore &core = record->parameters.core;
            if (latency && sample.gyroscope && core.lowLatencyOutputPerImuSample) latency->gyroscopeFed(sample.time);
            // With timing on, a trigger tag of 1 or more is replaced by one from the latency
            // statistics, so that `deliver()` can hand the output's tag back to them. A tag below
            // 1 goes through unchanged.
            const int triggerTag = latency && sample.triggerTag >= 1 ? latency->triggerFed() : sample.triggerTag;
            feedSensorSamples(*vio, internalApi, sample, triggerTag);
            // Frames may be absent or an empty list, and choosing a frame input needs at least one
            // entry. The sensor samples of the same record have been fed by now.
            if (sample.frames && !sample.frames->empty()) {
                // The recorded frame number is the tag unless timing is on and each frame gives an
                // output; then the statistics number the frames.
                const int tag = latency && core.outputPerFrame ? latency->frameFed() : sample.frameNumber;
                if (replayTimer) replayTimer->nextIteration();
                dispatchFrames(*vio, sample, static_cast<int>(videoCameras.size()), dispatchSettings, tag, frameState);
                // Counted after the dispatch, so a frame sample whose dispatch threw is not
                // included.
                ++framesFed;
            }
        }
        if (pacingCallback) pacingCallback(sample, wait);
    }

    const util::TimeStatistics *getLatencyStatistics() const override {
        return latency ? &latency->statistics() : nullptr;
    }

    static FrameDispatchSettings dispatchSettingsOf(const odometry::Parameters &parameters, const std::string &folder) {
        // The values follow the field order of `FrameDispatchSettings`. `stereoAsked` keeps its
        // default here and is set by the constructor.
        return {parameters.tracker.useStereo, parameters.core.replayFeedFrameSets,
                parameters.core.replayPreTrackedFeatures, folder};
    }

    void installOutputHook() {
        if (!vio) return;
        outputHookInstalled = true;
        // The hook looks the callbacks up for each output, so installing it again from the second
        // setter changes nothing in what is delivered.
        vio->setOutputCallback([this](std::shared_ptr<const orvanta::VioOutput> output) { onVioOutput(output); });
    }

    void onVioOutput(const std::shared_ptr<const orvanta::VioOutput> &output) {
        // A failure here (a callback's, or the frame copies running out) is
        // reported with one prefix, and delivery goes on with the next output.
        try {
            deliver(output);
        } catch (const std::exception &e) {
            util::printError(util::withoutErrorPrefix(e.what()));
        }
    }

    void deliver(const std::shared_ptr<const orvanta::VioOutput> &output) {
        // Comes before the callbacks, so the time they take over this output does not count in its
        // latency.
        if (latency) latency->outputArrived(output->tag, output->pose.time);
        if (outputCallback) outputCallback(output);
        if (extendedOutputCallback) {
            std::vector<std::shared_ptr<const orvanta::Frame>> frames = outputFrames.framesOf(*output);
            if (auxiliary) {
                // Goes in front and moves the others up by one: with two camera frames, the
                // auxiliary one is at index 0 and they are at 1 and 2. A null result leaves the
                // list as it is.
                if (auto frame = auxiliary->frameFor(*output, outputFrames)) frames.insert(frames.begin(), frame);
            }
            extendedOutputCallback(output, frames);
        }
    }

    std::shared_ptr<CommandLineParameters> record;
    std::atomic<bool> feedSession{true};
    ReplayDriver driver;
    std::unique_ptr<std::thread> thread;
    std::unique_ptr<util::BoundedProcessingQueue> queue;
    std::atomic<double> playbackSpeed{1.0};
    // `started` is set by the first pull, `closing` by `close()`, `finished` once the session is
    // gone and `failed` by the first failure. None is ever set back, so one object plays its
    // recording once.
    std::atomic<bool> started{false}, closing{false}, finished{false}, failed{false};
    std::atomic<std::size_t> framesFed{0};
    InputCallback inputCallback;
    PacingCallback pacingCallback;
    OutputCallback outputCallback;
    ExtendedOutputCallback extendedOutputCallback;
    OutputFrames outputFrames;
    // Touched only by the output hook.
    std::unique_ptr<AuxiliaryVideo> auxiliary;
    bool outputHookInstalled = false;
    std::mutex failureLock;
    // The data warnings of the process before this replay began; replays
    // that run at the same time count each other's.
    const std::uint64_t dataWarningsBefore;
    const util::MapEventCounts mapEventsBefore;
    // Guarded by `failureLock`, as is `failureReported`; the atomic `failed` can be read without
    // the lock.
    std::exception_ptr failure;
    bool failureReported = false;
    std::unique_ptr<orvanta::Vio> vio;
    // What getVio() answers on any thread while the replay thread ends the
    // session.
    std::atomic<orvanta::Vio *> vioView{nullptr};
    // Not owned: another view of the object that `vio` owns.
    api::InternalAPI *internalApi = nullptr;
    // Kept beside the chain because `progress()` asks it for the line counts.
    std::shared_ptr<odometry::InputI> reader;
    std::shared_ptr<odometry::InputFilter> inputChain;
    std::shared_ptr<odometry::ToggledInputFilter> gnssPause, simulatedOcclusion;
    std::vector<int> videoCameras;
    PlaybackPacer pacer;
    FrameDispatchSettings dispatchSettings;
    ReplayProgressSettings progressSettings;
    // Used only while samples are handled on the queue's worker, so it needs no lock. It lasts as
    // long as the replay because frame-set inputs must stay valid until the next frame sample.
    FrameDispatchState frameState;
    std::unique_ptr<util::TimeStatistics> replayTimer;
    std::unique_ptr<LatencyStatistics> latency;
};

} // namespace

// The constructor keeps no reference to `data` itself. If it throws, the caller gets the exception
// and no replay object.
std::unique_ptr<InternalReplay> InternalReplay::create(ReplayBuilderData &data) {
    return std::make_unique<InternalReplayImpl>(data);
}

} // namespace replay
