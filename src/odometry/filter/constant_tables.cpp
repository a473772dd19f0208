/*
 * Defines the lookup tables for printing filter blocks and recognising binary feature records;
 * neither changes after static initialisation.
 */
#include "odometry/filter/constant_tables.h"

namespace odometry {

const std::unordered_map<int, std::string> ekfVariableNames{
    {0, "POS"}, {1, "VEL"}, {2, "ORI"}, {3, "BGA"}, {4, "BAA"}, {5, "BMA"}, {6, "BAT"}, {7, "SFT"}, {8, "CAM"},
};

const std::map<std::string, int> freakBinaryLayouts{
    {"64Bfffffii", 0},
    {"64BfffBB", 1},
};

} // namespace odometry
