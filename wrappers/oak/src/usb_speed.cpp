/*
 * Compares the device's reported USB speed with SUPER and, for a slower or unknown link, warns,
 * throws or stays silent as the configuration flags say. The two text builders only compose the
 * messages; checkUsbSpeed chooses between them and does the printing.
 */
#include "usb_speed.h"

#include <cstdio>
#include <stdexcept>

#include "depthai_values.h"

namespace py = pybind11;

namespace orvanta {
namespace daiPlugin {
namespace {

const std::string USB_RULE = std::string(76, '#') + "\n";

} // namespace

std::string unknownUsbSpeedText() {
    return "UNKNOWN USB SPEED!\n\n" + USB_RULE +
           "If you are using Power over Ethernet (PoE) device, this warning is likely\n"
           "unnecessary. However, if you are seeing this while using USB cable, make\n"
           "sure it and the port is USB 3 or better to ensure sufficient bandwidth.\n"
           "Disable this warning by setting config.silenceUsbWarnings to true.\n" +
           USB_RULE;
}

std::string lowUsbSpeedText(const std::string &speedName) {
    return "LOW USB SPEED!\n\n" + USB_RULE + "Your USB connection speed '" + speedName +
           "' is lower than required.\n"
           "Please check that you have connected the device to an USB 3 port with an\n"
           "undamaged USB 3 cable (blue interior). Speed SUPER or better is recommended.\n"
           "Disable this check by setting config.ensureSufficientUsbSpeed to false.\n" +
           USB_RULE;
}

void checkUsbSpeed(const py::object &device, const Configuration &configuration) {
    // The texts are longer than the usual message buffer: printed whole.
    const py::object speed = device.attr("getUsbSpeed")();
    // Settled before the numeric comparison, because an unknown speed may only warn: it does not
    // throw even when ensureSufficientUsbSpeed is set.
    if (speed.is(depthaiValue("UsbSpeed.UNKNOWN"))) {
        if (!configuration.silenceUsbWarnings)
            std::fprintf(stderr, "Orvanta WARN: %s\n", unknownUsbSpeedText().c_str());
        return;
    }
    // The enum members are compared by their integer values, so SUPER and anything ranked above it
    // pass without output.
    if (speed.attr("value").cast<long>() >= depthaiValue("UsbSpeed.SUPER").attr("value").cast<long>()) return;
    const std::string text = lowUsbSpeedText(speed.attr("name").cast<std::string>());
    // This flag outranks silenceUsbWarnings: with both set, the text is still printed and thrown.
    // With it off, a slow link costs at most a warning and the caller carries on.
    if (configuration.ensureSufficientUsbSpeed) {
        std::fprintf(stderr, "Orvanta ERROR: %s\n", text.c_str());
        throw std::runtime_error("Orvanta " + text);
    }
    if (!configuration.silenceUsbWarnings) std::fprintf(stderr, "Orvanta WARN: %s\n", text.c_str());
}

} // namespace daiPlugin
} // namespace orvanta
