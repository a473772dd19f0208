#include <orvanta/helpers.h>
#include <orvanta/version.h>
#include <orvanta/vio.h>

#include <iostream>

int main() {
    // A covariance built by the library, a version from both the header and the library.
    auto covariance = orvanta::buildCovarianceMatrix(1.0, 2.0);
    std::cout << "orvanta " << orvanta::getSdkVersion() << " (headers " << ORVANTA_VERSION_STRING << "), "
              << "vertical std " << orvanta::getVerticalUncertainty(covariance) << "\n";
    return orvanta::getSdkVersion() == ORVANTA_VERSION_STRING ? 0 : 1;
}
