#ifndef ORVANTA_TESTS_SUPPORT_FAKE_DEPTHAI_H
#define ORVANTA_TESTS_SUPPORT_FAKE_DEPTHAI_H

// The camera plug-in's tests: one embedded interpreter per test program, with
// the fake `depthai` module of tests/python/fake_depthai first on sys.path.

#include <pybind11/embed.h>

#include <string>
#include <vector>

namespace test_support {

// The imported fake module; starts the interpreter on first use. Its call
// log is emptied on every call.
inline pybind11::module_ &fakeDepthai() {
    static pybind11::scoped_interpreter interpreter;
    static pybind11::module_ depthai = [] {
        pybind11::module_::import("sys").attr("path").attr("insert")(0, ORVANTA_FAKE_DEPTHAI_DIR);
        return pybind11::module_::import("depthai");
    }();
    depthai.attr("reset")();
    return depthai;
}

// The call log as texts: "create MonoCamera#1", "call MonoCamera#1 setBoardSocket
// (CameraBoardSocket.CAM_C,)", "link A B", "has orvanta_depth", ...
inline std::vector<std::string> callLog() {
    std::vector<std::string> lines;
    pybind11::module_ depthai = pybind11::module_::import("depthai");
    for (const pybind11::handle entry : depthai.attr("CALLS")) {
        std::string line;
        for (const pybind11::handle part : entry) {
            if (!line.empty()) line += " ";
            line += pybind11::isinstance<pybind11::str>(part) ? part.cast<std::string>()
                                                              : pybind11::repr(part).cast<std::string>();
        }
        lines.push_back(line);
    }
    return lines;
}

} // namespace test_support

#endif
