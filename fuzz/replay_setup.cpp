// A recording folder set up for a replay: fuzzed calibration.json, data.jsonl
// and vio_config.yaml beside two PNG frame folders, built into a replay whose
// session runs an idle odometry, then closed without replaying. Input: the
// calibration JSON, a line "===", data.jsonl, and optionally a line "===" and
// vio_config.yaml. Only "Orvanta error: ..." may come out of a public call.

#include "api/session/builder_data.h"
#include "fuzz_input.h"
#include "odometry/control/control.h"
#include "orvanta/replay.h"
#include "orvanta/vio.h"
#include "recording_folder.h"
#include "support/idle_control.h"

#include <cstdio>
#include <filesystem>

namespace {

// An 8 x 6 grey PNG.
const unsigned char FRAME[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
                               0x52, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x06, 0x08, 0x00, 0x00, 0x00, 0x00, 0xdb,
                               0x6e, 0x80, 0x27, 0x00, 0x00, 0x00, 0x2f, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60,
                               0x90, 0xb3, 0x89, 0xaa, 0x98, 0xb6, 0xe5, 0x12, 0x03, 0x97, 0x86, 0x5b, 0x4a, 0xd3, 0x82,
                               0x7d, 0x77, 0x18, 0x44, 0x8c, 0x02, 0xf2, 0x7a, 0x56, 0x9d, 0x78, 0x06, 0x93, 0xf9, 0xc0,
                               0x00, 0x95, 0xf9, 0xc5, 0x00, 0x95, 0x61, 0x01, 0x00, 0x42, 0xb4, 0x17, 0x61, 0xfe, 0x3a,
                               0x0f, 0xbb, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

void writeFrames(const std::string &folder) {
    const std::string frame(reinterpret_cast<const char *>(FRAME), sizeof(FRAME));
    for (const char *camera : {"frames1", "frames2"}) {
        for (const char *name : {"00000000.png", "00000001.png"}) {
            fuzz::writeFile(folder + "/" + camera + "/" + name, frame);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::vector<std::string> parts = fuzz::split(fuzz::textOf(data, size), "\n===\n");
    if (parts.size() < 2) return 0;
    const std::string &folder = fuzz::recordingFolder();
    static const bool prepared = (writeFrames(folder), true);
    (void)prepared;
    fuzz::writeFile(folder + "/calibration.json", parts[0]);
    fuzz::writeFile(folder + "/data.jsonl", parts[1]);
    const std::string configuration = folder + "/vio_config.yaml";
    if (parts.size() > 2) {
        fuzz::writeFile(configuration, parts[2]);
    } else {
        std::remove(configuration.c_str());
    }

    fuzz::expectOwnErrorsOnly([&] {
        auto settings = std::make_shared<api::BuilderData>();
        settings->parts.buildControl = [](const odometry::Parameters &, const odometry::Control::OutputCallback &,
                                          const odometry::ControlParts &) {
            return std::make_unique<test::IdleControl>();
        };
        auto replay = orvanta::Replay::builder(folder, orvanta::Vio::Builder(settings)).build();
        replay->progress();
        replay->close();
    });
    return 0;
}
