/*
 * Turns the calls made on an engine into lines of text and hands back queued outputs, so that a
 * test can compare a session's dealings with its engine as strings. The formatting helpers build
 * the text, and add() appends it to the log under one mutex and wakes the waiters. Outputs go the
 * other way: queueOutput() fills a queue that hasOutput(), getOutput() and waitForOutput() read.
 * One condition variable serves the waits for calls, for outputs and for room in addGyro(), so a
 * change that can end a wait is made under the mutex and followed by notify_all().
 */
#ifndef ORVANTA_TESTS_OAK_SESSION_RECORDING_VIO_H
#define ORVANTA_TESTS_OAK_SESSION_RECORDING_VIO_H

// An engine session that writes every call it gets, with its arguments, into
// a log, and hands out the outputs a test queues. Image arguments appear as
// their first byte ("px<n>") or "null", so a test that fills each stream
// with its own value sees which buffer went where. A call made while holding
// the Python lock is logged with " WITH PYTHON LOCK": an engine input may wait
// for threads that need that lock (see holdImuUntilRoom).

#include <pybind11/pybind11.h>

#include "api/session/polling_api.h"
#include "session_engine.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace oak_test {

// %g keeps six significant digits and drops trailing zeros: 1.0 becomes "1" and 9.75 stays "9.75".
// The log is compared as exact text, so tests need values that survive this rounding.
inline std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

// Reads one byte and no more, so a buffer that is not null must hold at least that byte. A buffer
// filled with 7 gives "px7".
inline std::string pixels(const std::uint8_t *data) { return data ? "px" + std::to_string(data[0]) : "null"; }

inline std::string format(orvanta::ColorFormat f) { return "f" + std::to_string(static_cast<int>(f)); }

inline std::string vector3(const orvanta::Vector3d &v) {
    return "(" + number(v.x) + "," + number(v.y) + "," + number(v.z) + ")";
}

// Writes id:x/y for a feature, with commas between them: feature 7 at (1.5, 2) gives "[7:1.5/2]".
// With a count of 0 the pointer is not read and the text is "[]".
inline std::string featureList(const orvanta::MonocularFeature *features, std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += ",";
        text += std::to_string(features[i].id) + ":" + number(features[i].point.x) + "/" + number(features[i].point.y);
    }
    return text + "]";
}

class RecordingVio : public api::PollingAPI {
public:
    explicit RecordingVio(const orvanta::daiPlugin::internal::EngineSettings &settings = {}) : settings(settings) {}

    // Returns a copy made under the mutex, so a test can compare it while another thread goes on
    // logging.
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mutex);
        return log;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        log.clear();
    }

    // The output is pushed under the mutex, so a thread in waitForOutput() cannot miss it between
    // testing its condition and going to sleep. notify_all() is needed because a thread waiting
    // for something else may sleep on the same condition variable, and notify_one() could wake
    // that one instead.
    void queueOutput(std::shared_ptr<const orvanta::VioOutput> output) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            outputs.push_back(std::move(output));
        }
        changed.notify_all();
    }

    // Blocks until a call starting with `prefix` was logged (or a second passes).
    bool waitForCall(const std::string &prefix) {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is tested before sleeping and looks through the whole log, so a call
        // logged earlier also counts. Use clear() first when a later call with the same prefix is
        // meant.
        return changed.wait_for(lock, std::chrono::seconds(5), [&] {
            for (const std::string &call : log)
                if (call.rfind(prefix, 0) == 0) return true;
            return false;
        });
    }

    // A copy of what the session passed to the engine factory. Tests read the derived values from
    // it and call its callbacks as an engine would.
    const orvanta::daiPlugin::internal::EngineSettings settings;

    bool hasOutput() override {
        std::lock_guard<std::mutex> lock(mutex);
        return !outputs.empty();
    }
    std::shared_ptr<const orvanta::VioOutput> getOutput() override {
        std::lock_guard<std::mutex> lock(mutex);
        if (outputs.empty()) return nullptr;
        auto output = outputs.front();
        outputs.pop_front();
        return output;
    }
    std::shared_ptr<const orvanta::VioOutput> waitForOutput() override {
        std::unique_lock<std::mutex> lock(mutex);
        // Queued outputs come before the end: after endOutputWaits() the remaining ones are still
        // handed out, and nullptr is returned once the queue is empty.
        changed.wait(lock, [&] { return ended || !outputs.empty(); });
        if (outputs.empty()) return nullptr;
        auto output = outputs.front();
        outputs.pop_front();
        return output;
    }
    // The flag is never cleared, so later waits do not block either. It also frees an addGyro()
    // that is waiting for room, which is what lets a session join its polling thread.
    void endOutputWaits() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
        }
        changed.notify_all();
    }

    // From now on addGyro waits as an engine does for room in a full output
    // queue (outputQueueDropOldest off) until makeRoom() or endOutputWaits();
    // logs "room", "ended", or "stuck" after 5 s. The returned text holds the
    // last outcome and outlives the double (a session destroys its engine).
    std::shared_ptr<const std::string> holdImuUntilRoom() {
        std::lock_guard<std::mutex> lock(mutex);
        holdImu = true;
        return imuWaitOutcome;
    }

    // Room is not used up: after this call addGyro() no longer blocks, but while holdImu is set it
    // still logs "room" each time.
    void makeRoom() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            room = true;
        }
        changed.notify_all();
    }

    // The callback is not kept, so outputs leave this double through the queue functions only.
    void setOutputCallback(const std::function<void(std::shared_ptr<const orvanta::VioOutput>)> &) override {
        add("setOutputCallback");
    }
    void addAcc(double t, const orvanta::Vector3d &v) override { add("addAcc " + number(t) + " " + vector3(v)); }
    void addGyro(double t, const orvanta::Vector3d &v) override {
        // Logged before the wait below, so a test can use waitForCall("addGyro") to learn that the
        // input has arrived and then decide how the wait ends.
        add("addGyro " + number(t) + " " + vector3(v));
        std::unique_lock<std::mutex> lock(mutex);
        if (!holdImu) return;
        const bool freed = changed.wait_for(lock, std::chrono::seconds(5), [&] { return room || ended; });
        *imuWaitOutcome = !freed ? "stuck" : room ? "room" : "ended";
        // Pushed directly because add() would lock the mutex that this thread already holds. The
        // entry therefore never carries the Python lock suffix, and the waiters must be notified
        // separately below.
        log.push_back(*imuWaitOutcome);
        lock.unlock();
        changed.notify_all();
    }
    // Inputs logged by name alone, like this one, show that a call was made and in which order,
    // but not with which values.
    void addBarometer(double, double, double) override { add("addBarometer"); }
    void addMagnetometer(double, const orvanta::Vector3d &) override { add("addMagnetometer"); }
    void addWorldMagneticField(double, const orvanta::Vector3d &) override { add("addWorldMagneticField"); }
    void addAltitude(double, float) override { add("addAltitude"); }
    void addHeading(double, float) override { add("addHeading"); }
    void addGlobalPoseWgs(double, const orvanta::WgsCoordinates &, const orvanta::Quaternion &,
                          const orvanta::Matrix3d &, double) override {
        add("addGlobalPoseWgs");
    }
    // Of the covariance only the vertical variance is logged: latitude 60 at 3 s with 4 in the
    // last diagonal element gives "addGnss 3 60 4".
    void addGnss(double t, const orvanta::WgsCoordinates &c, const orvanta::Matrix3d &cov) override {
        add("addGnss " + number(t) + " " + number(c.latitude) + " " + number(cov[2][2]));
    }
    void addGlobalPose(const orvanta::InputGlobalPose &) override { add("addGlobalPose"); }
    void addFrameCameraRaysTo3D(double, const std::vector<orvanta::CameraRayTo3DMatch> &, int) override {
        add("addFrameCameraRaysTo3D");
    }
    void addFrameCameraRaysToWgs(double, const std::vector<orvanta::CameraRayToWgsMatch> &, int) override {
        add("addFrameCameraRaysToWgs");
    }
    void addTrigger(double t, int tag) override { add("addTrigger " + number(t) + " " + std::to_string(tag)); }
    void addAbsolutePose(const orvanta::Pose &pose, const orvanta::Matrix3d &cov, double variance) override {
        add("addAbsolutePose " + number(pose.time) + " " + number(cov[0][0]) + " " + number(variance));
    }
    void addVelocity(double, const orvanta::Vector3d &, const orvanta::Matrix3d &) override { add("addVelocity"); }
    void addSpeed(double, double, double) override { add("addSpeed"); }
    void visualization(const std::string &) override { add("visualization"); }
    void addMonoFeatureFrame(double t, int w, int h, const orvanta::MonocularFeature *f, std::size_t n,
                             const std::uint8_t *data, orvanta::ColorFormat fmt, int number) override {
        add("addMonoFeatureFrame " + head(t, w, h) + " " + featureList(f, n) + " " + pixels(data) + " " + format(fmt) +
            " " + std::to_string(number));
    }
    void addMonoFeatures(double, int, int, const orvanta::MonocularFeature *, std::size_t, int) override {
        add("addMonoFeatures");
    }
    void addMonoFrame(double t, int w, int h, const std::uint8_t *data, orvanta::ColorFormat fmt, int n) override {
        add("addMonoFrame " + head(t, w, h) + " " + pixels(data) + " " + format(fmt) + " " + std::to_string(n));
    }
    void addStereoFeatureFrames(double, int, int, const orvanta::StereoFeature *, std::size_t, const std::uint8_t *,
                                const std::uint8_t *, orvanta::ColorFormat, int) override {
        add("addStereoFeatureFrames");
    }
    void addStereoFeatures(double, int, int, const orvanta::StereoFeature *, std::size_t, int) override {
        add("addStereoFeatures");
    }
    // Left is written before right, following the parameters, so swapped image buffers change the
    // text.
    void addStereoFrame(double t, int w, int h, const std::uint8_t *left, const std::uint8_t *right,
                        orvanta::ColorFormat fmt, int n) override {
        add("addStereoFrame " + head(t, w, h) + " " + pixels(left) + " " + pixels(right) + " " + format(fmt) + " " +
            std::to_string(n));
    }
    void addFeaturesWithAlignedDepth(double t, int w, int h, const orvanta::MonocularFeature *f, std::size_t n,
                                     const std::uint8_t *depth, orvanta::ColorFormat depthFormat,
                                     const std::uint8_t *image, const std::uint8_t *second,
                                     orvanta::ColorFormat imageFormat, double scale, int number) override {
        // The int parameter called number hides the helper of that name here, hence the qualified
        // oak_test::number for the scale.
        add("addFeaturesWithAlignedDepth " + head(t, w, h) + " " + featureList(f, n) + " " + pixels(depth) + " " +
            format(depthFormat) + " " + pixels(image) + " " + pixels(second) + " " + format(imageFormat) + " " +
            oak_test::number(scale) + " " + std::to_string(number));
    }
    void addFeaturesWithUnalignedDepth(double t, int w, int h, const orvanta::MonocularFeature *f, std::size_t n,
                                       int dw, int dh, const std::uint8_t *depth, orvanta::ColorFormat depthFormat,
                                       double scale, const std::uint8_t *image, orvanta::ColorFormat imageFormat,
                                       int number) override {
        add("addFeaturesWithUnalignedDepth " + head(t, w, h) + " " + featureList(f, n) + " " + std::to_string(dw) +
            "x" + std::to_string(dh) + " " + pixels(depth) + " " + format(depthFormat) + " " + oak_test::number(scale) +
            " " + pixels(image) + " " + format(imageFormat) + " " + std::to_string(number));
    }
    void addAlignedRGBDFrame(double, int, int, int, int, const std::uint8_t *, const std::uint8_t *,
                             orvanta::ColorFormat, orvanta::ColorFormat, double, int) override {
        add("addAlignedRGBDFrame");
    }
    // Colour comes before depth in this call, while the feature calls with depth take depth first.
    // The text keeps the parameter order of the call.
    void addRGBDFrame(double t, int w, int h, const std::uint8_t *color, const std::uint8_t *depth,
                      orvanta::ColorFormat colorFormat, orvanta::ColorFormat depthFormat, double scale,
                      int n) override {
        add("addRGBDFrame " + head(t, w, h) + " " + pixels(color) + " " + pixels(depth) + " " + format(colorFormat) +
            " " + format(depthFormat) + " " + number(scale) + " " + std::to_string(n));
    }
    void addUnalignedRGBDFrame(double, int, int, int, int, const std::uint8_t *, const std::uint8_t *,
                               orvanta::ColorFormat, orvanta::ColorFormat, double, int) override {
        add("addUnalignedRGBDFrame");
    }
    // The set is read during the call and must not be null. A 640 by 400 frame filled with 7 and
    // holding 256000 bytes appears as "[px7 640x400 f0 256000]" if its format has the value 0.
    void addFrameSet(const orvanta::InputFrameSet *set) override {
        std::string text = "addFrameSet " + number(set->time) + " " + std::to_string(set->number);
        for (std::size_t i = 0; i < set->frameCount; ++i) {
            const orvanta::InputFrame &f = set->frames[i];
            text += " [" + pixels(f.data) + " " + std::to_string(f.width) + "x" + std::to_string(f.height) + " " +
                    format(f.colorFormat) + " " + std::to_string(f.dataSize) + "]";
        }
        add(text);
    }
    void recordJsonString(const std::string &) override { add("recordJsonString"); }

private:
    static std::string head(double t, int w, int h) {
        return number(t) + " " + std::to_string(w) + "x" + std::to_string(h);
    }

    void add(const std::string &call) {
        // Asks whether the calling thread itself holds the Python lock, so the check has to run on
        // the thread that made the call.
        const bool locked = PyGILState_Check() != 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            log.push_back(locked ? call + " WITH PYTHON LOCK" : call);
        }
        changed.notify_all();
    }

    // Guards the log, the output queue, the flags and the outcome text. It is mutable so that
    // calls() can lock it while const.
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> log;
    std::deque<std::shared_ptr<const orvanta::VioOutput>> outputs;
    bool ended = false;
    bool holdImu = false;
    // Shared with the caller of holdImuUntilRoom(). It is written under the mutex, so a test
    // should read it only once the thread in addGyro() has finished.
    std::shared_ptr<std::string> imuWaitOutcome = std::make_shared<std::string>();
    bool room = false;
};

} // namespace oak_test

#endif
