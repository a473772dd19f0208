#include "orvanta/calibration/json_file.h"

#include "util/base/error.h"

#include <fstream>

namespace orvanta {
namespace calibration {

void writeJsonFile(const std::string &path, const nlohmann::json &value, const char *errorFormat) {
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (out.is_open()) {
        out << value.dump(4) << "\n";
        out.close();
    }
    // The format is one of the tool's own message texts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (out.fail()) util::throwReportedError(errorFormat, path.c_str());
#pragma GCC diagnostic pop
}

} // namespace calibration
} // namespace orvanta
