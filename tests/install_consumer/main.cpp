#include <orvanta/calibration/run.h>
#include <orvanta/helpers.h>
#include <orvanta/mapping.h>
#include <orvanta/version.h>
#include <orvanta/vio.h>

#include <iostream>

int main() {
    // A covariance built by the library, a version from both the header and the library.
    auto covariance = orvanta::buildCovarianceMatrix(1.0, 2.0);
    std::cout << "orvanta " << orvanta::getSdkVersion() << " (headers " << ORVANTA_VERSION_STRING << "), "
              << "vertical std " << orvanta::getVerticalUncertainty(covariance) << "\n";
    // The calibration tool's entry point links from the installed headers; a
    // dataset that does not exist gives an empty result.
    orvanta::calibration::Args args;
    args.dataset_path = "/nonexistent/orvanta-consumer-dataset";
    if (!orvanta::calibration::run(args).empty()) return 1;
    // The mapping outputs' records stand on the installed headers alone.
    orvanta::mapping::MapperOutput mapping;
    if (mapping.finalMap || mapping.map) return 1;
    return orvanta::getSdkVersion() == ORVANTA_VERSION_STRING ? 0 : 1;
}
