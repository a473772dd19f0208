#ifndef ORVANTA_OAK_USB_SPEED_H
#define ORVANTA_OAK_USB_SPEED_H

#include <pybind11/pybind11.h>

#include <string>

#include "orvanta/oak_plugin.h"

namespace orvanta {
namespace daiPlugin {

// The device's USB speed against what the cameras need: an unknown speed
// (as over Ethernet) only warns; one below SUPER warns, or fails when the
// configuration insists on a sufficient speed. Warnings are silenced on
// request.
void checkUsbSpeed(const pybind11::object &device, const Configuration &configuration);

// The texts of the two cases, lines ending with a newline.
std::string unknownUsbSpeedText();
std::string lowUsbSpeedText(const std::string &speedName);

} // namespace daiPlugin
} // namespace orvanta

#endif
