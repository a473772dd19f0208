/*
 * Collects the settings of a replay and builds it from them. Copies of a builder share one state
 * object through a shared pointer, so a setter called on one copy shows in the others, and the
 * copy a setter returns continues the same configuration. Setters and build() reach that state
 * through replayBuilderData(), which checks its concrete type.
 */
#include "replay/session/internal_replay.h"
#include "replay/session/replay_builder_data.h"
#include "util/base/error.h"
#include "util/base/error_boundary.h"

namespace orvanta {

Replay::~Replay() = default;
Replay::Builder::Data::~Data() = default;

Replay::Builder::Builder(std::shared_ptr<Data> data) : state(std::move(data)) {}

Replay::Builder::Data &Replay::Builder::data() const {
    if (!state) util::throwInternalError(1121);
    return *state;
}

Replay::Builder Replay::builder(const std::string &dataFolder, Vio::Builder vioBuilder) {
    return Builder(std::make_shared<replay::ReplayBuilderData>(dataFolder, std::move(vioBuilder)));
}

Replay::Builder Replay::Builder::setFfmpeg(bool ffmpeg) {
    replay::replayBuilderData(*this).ffmpeg = ffmpeg;
    return *this;
}

Replay::Builder Replay::Builder::setIgnoreFolderConfiguration(bool ignore) {
    replay::replayBuilderData(*this).ignoreFolderConfiguration = ignore;
    return *this;
}

Replay::Builder Replay::Builder::setStartTime(double seconds) {
    auto &d = replay::replayBuilderData(*this);
    d.startTime = seconds;
    // The flag keeps a start time of 0 apart from none given.
    d.hasStartTime = true;
    return *this;
}

Replay::Builder Replay::Builder::setStopTime(double seconds) {
    auto &d = replay::replayBuilderData(*this);
    d.stopTime = seconds;
    d.hasStopTime = true;
    return *this;
}

std::unique_ptr<Replay> Replay::Builder::build() {
    auto &d = replay::replayBuilderData(*this);
    // Checked outside translateErrors, so this error does not pass through the translation.
    if (d.dataFolder.empty()) util::throwError("no dataFolder");
    // The configuration readers' messages come bare, as through Vio::Builder::build.
    return util::translateErrors("build", [&] { return replay::InternalReplay::create(d); });
}

} // namespace orvanta

namespace replay {

ReplayBuilderData &replayBuilderData(const orvanta::Replay::Builder &builder) {
    // A builder whose state is of another type gives null here and is refused with an internal
    // error.
    auto *d = dynamic_cast<ReplayBuilderData *>(&builder.data());
    if (!d) util::throwInternalError(1121);
    return *d;
}

} // namespace replay
