/*
 * Defines the logging mocks and the two factories through which a session builds them. A factory
 * logs "built" when called, and the mock it makes logs "destroyed" in its destructor, so one
 * vector shows both in sequence. That vector must therefore outlive the mocks.
 */
#include "session_doubles.h"

// The mock classes' virtual tables, and with them every mock method, are
// compiled here once.

MockRecorder::MockRecorder() = default;
MockRecorder::~MockRecorder() = default;

StrictRecorder::StrictRecorder() = default;
StrictRecorder::~StrictRecorder() = default;

MockControl::MockControl(std::vector<std::string> *log) : log(log) {}
MockControl::~MockControl() { log->push_back("control destroyed"); }

LoggedRecorder::LoggedRecorder(std::vector<std::string> *log) : log(log) {}
LoggedRecorder::~LoggedRecorder() { log->push_back("recorder destroyed"); }

StrictControl::StrictControl(std::vector<std::string> *log) : testing::StrictMock<MockControl>(log) {}
StrictControl::~StrictControl() = default;

NiceControl::NiceControl(std::vector<std::string> *log) : testing::NiceMock<MockControl>(log) {}
NiceControl::~NiceControl() = default;

StrictLoggedRecorder::StrictLoggedRecorder(std::vector<std::string> *log) : testing::StrictMock<LoggedRecorder>(log) {}
StrictLoggedRecorder::~StrictLoggedRecorder() = default;

// Both closures capture this, so the SessionDoubles object must stay in place while they can still
// be called.
api::SessionParts SessionDoubles::parts() {
    api::SessionParts parts;
    parts.buildControl = [this](const odometry::Parameters &parameters, const odometry::Control::OutputCallback &,
                                const odometry::ControlParts &) -> std::unique_ptr<odometry::Control> {
        log.push_back("control built");
        controlParameters = parameters;
        // Comes after the logging and the copy of the parameters, so both can be inspected even
        // when no control is returned.
        if (noControl) return nullptr;
        auto made = std::make_unique<StrictControl>(&log);
        control = made.get();
        return made;
    };
    parts.buildRecorder = [this](const std::string &folder, const odometry::Parameters &,
                                 const std::string &fileName) -> std::unique_ptr<recorder::Recorder> {
        log.push_back("recorder built");
        recorderArguments = {folder, fileName};
        auto made = std::make_unique<StrictLoggedRecorder>(&log);
        recorder = made.get();
        // Runs before the session receives the recorder, so expectations are in place before its
        // first call.
        if (onRecorder) onRecorder(*made);
        return made;
    };
    return parts;
}
