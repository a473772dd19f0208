#ifndef ORVANTA_TESTS_PARAMETERS_YAML_PARAMETERS_H
#define ORVANTA_TESTS_PARAMETERS_YAML_PARAMETERS_H

#include "parameters/parameters.h"

#include <sstream>
#include <string>

// A parameter record set from a YAML text.
inline odometry::Parameters fromYaml(const std::string &yaml) {
    odometry::Parameters record;
    std::istringstream text(yaml);
    record.setFromYaml(text);
    return record;
}

#endif
