// A calibration.json read as the starting calibration of a calibration run:
// camera models with their distortion and radius bound, transforms, vignette
// knots and IMU values. The reader may refuse a file with any standard
// exception; what it accepts must be a usable record.

#include "orvanta/calibration/base_calibration.h"
#include "calibcore/calibration/calibration.h"
#include "fuzz_input.h"

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::allowStandardErrors([&] {
        const nlohmann::json json = nlohmann::json::parse(fuzz::textOf(data, size));
        calibcore::Calibration<double> calibration;
        orvanta::calibration::readBaseCalibration(json, calibration);
        if (calibration.T_i_c.size() != calibration.intrinsics.size()) {
            std::fprintf(stderr, "%zu transforms for %zu cameras\n", calibration.T_i_c.size(),
                         calibration.intrinsics.size());
            std::abort();
        }
    });
    return 0;
}
