#ifndef ORVANTA_TESTS_PYTHON_MAPPING_FIXTURES_H
#define ORVANTA_TESTS_PYTHON_MAPPING_FIXTURES_H

// Builders of mapping outputs for the Python tests of the `mapping` submodule.

#include <pybind11/pybind11.h>

void registerMappingFixtures(pybind11::module_ &module);

#endif
