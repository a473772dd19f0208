/*
 * Turns a lidar's name into its numeric model id by searching a fixed list.
 */
#include "util/sensors/lidar_model.h"

#include "util/base/error.h"

#include <array>

namespace util {

std::int32_t lidarModelFromName(const std::string &name) {
    // A name's position is its id, so reordering the list would change existing ids.
    static const std::array<const char *, 5> names{
        {"Livox MID-70", "Ouster OS0-64", "Hesai PandarXT-32", "RoboSense M1", "RoboSense M1 XYZIRT"}};
    for (std::size_t id = 0; id < names.size(); ++id) {
        if (name == names[id]) return static_cast<std::int32_t>(id);
    }
    throwError("Unknown lidar model `%s`.", name.c_str());
}

} // namespace util
