/*
 * Turns a Python dict of settings into YAML text, one line per entry. renderConfiguration makes
 * strings of the key and value and passes them to configurationLine, which checks the key, quotes
 * the value where needed and joins the two. A refused key throws, so the caller gets no partial
 * text.
 */
#include "configuration_yaml.h"

#include "python_value.h"

#include <cstdio>
#include <stdexcept>

namespace py = pybind11;

namespace orvanta_python {
namespace {

bool hasLineBreak(const std::string &text) { return text.find_first_of("\r\n") != std::string::npos; }

bool needsQuotes(const std::string &text, bool isText) {
    // Tested before the type, because the str() of a value that is not text can also span lines. A
    // text `a: b` gets quotes, `a:b` does not.
    if (hasLineBreak(text)) return true;
    if (!isText) return false;
    return text.find(": ") != std::string::npos || text.find(" #") != std::string::npos ||
           (!text.empty() && (text.front() == '#' || text.back() == ':'));
}

std::string doubleQuoted(const std::string &text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': quoted += "\\\""; break;
        case '\\': quoted += "\\\\"; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        case '\t': quoted += "\\t"; break;
        default:
            // The cast keeps UTF-8 bytes from 0x80 up out of this branch: with a signed char they
            // would be negative and count as below 0x20. Byte 0x01 becomes `\x01`.
            if (static_cast<unsigned char>(c) < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof(escape), "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                quoted += escape;
            } else {
                quoted += c;
            }
        }
    }
    return quoted + "\"";
}

std::string keyText(const py::handle &key) {
    if (py::isinstance<py::str>(key)) return key.cast<std::string>();
    if (py::isinstance<py::bytes>(key)) return std::string(key.cast<py::bytes>());
    if (PyByteArray_Check(key.ptr())) {
        // The explicit size keeps a key with a zero byte whole.
        return std::string(PyByteArray_AsString(key.ptr()), static_cast<std::size_t>(PyByteArray_Size(key.ptr())));
    }
    throw std::runtime_error("Orvanta error: " +
                             orvanta::daiPlugin::wrongValueText("a configuration key", "a str or bytes", key));
}

} // namespace

std::string configurationLine(const std::string &key, const std::string &valueText, bool valueIsText) {
    // The empty test must come first, since front() and back() need at least one character.
    if (key.empty() || hasLineBreak(key) || key.find(':') != std::string::npos || key.find('#') != std::string::npos ||
        key.front() == ' ' || key.back() == ' ') {
        throw std::runtime_error("Orvanta error: configuration key `" + key + "` is not a plain parameter name.");
    }
    const std::string value = needsQuotes(valueText, valueIsText) ? doubleQuoted(valueText) : valueText;
    return key + ": " + value + "\n";
}

std::string renderConfiguration(const py::dict &configuration) {
    std::string text;
    for (const auto &[key, value] : configuration) {
        const std::string name = keyText(key);
        const std::string valueText = py::str(value).cast<std::string>();
        // The type is taken from the original object, as valueText is text in every case.
        text += configurationLine(name, valueText, py::isinstance<py::str>(value));
    }
    return text;
}

} // namespace orvanta_python
