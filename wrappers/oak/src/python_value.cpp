/*
 * Words the error for a Python value of the wrong type, from its type name and, if repr succeeds,
 * a shortened repr.
 */
#include "python_value.h"

namespace py = pybind11;

namespace orvanta {
namespace daiPlugin {
namespace {

constexpr std::size_t MAX_REPRESENTATION = 60;

std::string describe(const py::handle &value) {
    std::string text = py::str(py::type::handle_of(value).attr("__name__"));
    try {
        std::string representation = py::repr(value);
        // A 200-byte repr keeps its first 57 bytes and gains three dots, 60 in all; one of exactly
        // 60 stays whole.
        if (representation.size() > MAX_REPRESENTATION) {
            representation = representation.substr(0, MAX_REPRESENTATION - 3) + "...";
        }
        text += " (" + representation + ")";
    } catch (const py::error_already_set &) {
        // A value whose repr fails is named by its type alone.
    }
    return text;
}

} // namespace

std::string wrongValueText(const std::string &what, const std::string &expected, const py::handle &value) {
    return what + " must be " + expected + ", got " + describe(value);
}

} // namespace daiPlugin
} // namespace orvanta
