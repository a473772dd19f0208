/*
 * Looks up a value of the Python depthai module by following a dotted path one attribute at a
 * time.
 */
#include "depthai_values.h"

#include <string>

namespace orvanta {
namespace daiPlugin {

pybind11::object depthaiValue(const char *dottedPath) {
    pybind11::object value = pybind11::module_::import("depthai");
    const std::string path = dottedPath;
    std::size_t start = 0;
    // "CameraBoardSocket.CAM_B" takes two rounds: the enum class first, then its member. An
    // unknown name raises Python's AttributeError.
    while (start <= path.size()) {
        const std::size_t end = path.find('.', start);
        const std::string name = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        value = value.attr(name.c_str());
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return value;
}

} // namespace daiPlugin
} // namespace orvanta
