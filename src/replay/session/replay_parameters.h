#ifndef ORVANTA_REPLAY_SESSION_REPLAY_PARAMETERS_H
#define ORVANTA_REPLAY_SESSION_REPLAY_PARAMETERS_H

// The one parameter record that a replay and its session share, settled from
// (lowest first) defaults, the builder's values, the folder's or a custom
// configuration file, the session builder's YAML, its JSON and extra
// arguments.

#include <memory>

struct CommandLineParameters;
namespace api {
struct BuilderData;
}

namespace replay {

struct ReplayBuilderData;

struct ReplayParameters {
    std::shared_ptr<CommandLineParameters> record;
    // Recorded time before which samples are skipped; 0 skips nothing.
    double skipUntilSeconds = 0;
    // A configuration file or text set useStereo: true itself (rather than
    // leaving the default on).
    bool stereoAsked = false;
};

// Also hands the record to the session builder, so the session does not parse
// the configuration texts again. Output-path keys (map, map JSON, mesh,
// calibration result) that only the folder's configuration file sets are
// ignored with a warning: a recording must not choose where the engine
// writes.
ReplayParameters settleReplayParameters(ReplayBuilderData &data, api::BuilderData &session);

} // namespace replay

#endif
