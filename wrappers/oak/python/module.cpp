#include "orvanta/helpers.h"
#include "orvanta/version.h"

#include <pybind11/pybind11.h>

PYBIND11_MODULE(orvanta_native, module) {
    module.doc() = "Visual-inertial odometry engine";
    // The library's own version, so a module that loads a different
    // liborvanta than it was built with shows it.
    module.attr("__version__") = orvanta::getSdkVersion();
    module.attr("HEADER_VERSION") = ORVANTA_VERSION_STRING;
}
