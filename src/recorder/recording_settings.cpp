#include "recorder/recording_settings.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"

namespace recorder {

RecordingSettings RecordingSettings::fromParameters(const odometry::Parameters &parameters) {
    const auto &core = parameters.core;
    RecordingSettings settings;
    parameters::copyRecordingSettings(settings, parameters);
    // 64-bit, so that a large setting cannot wrap around to a tiny buffer.
    settings.pipe.writeBufferSize = std::uint64_t(core.recordingWriteBufferMegabytes) * 1048576u;
    return settings;
}

} // namespace recorder
