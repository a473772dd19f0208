#ifndef ORVANTA_SLAM_POINTMATCH_MODULE_PARAMETERS_H
#define ORVANTA_SLAM_POINTMATCH_MODULE_PARAMETERS_H

// Modules of the registration layer are made by name with their parameters
// as texts. The reader takes each parameter a module knows, with its
// default, and refuses names the module does not know.

#include <map>
#include <set>
#include <string>

namespace slam {
namespace pointmatch {

using ModuleParameters = std::map<std::string, std::string>;

// A float as the classic locale writes it with six significant digits
// ("0.1", "0.35"); an int in plain decimal.
std::string parameterText(float value);
std::string parameterText(int value);

class ParameterReader {
public:
    ParameterReader(std::string moduleName, const ModuleParameters &parameters);

    float readFloat(const std::string &name, float fallback);
    int readInt(const std::string &name, int fallback);
    bool readBool(const std::string &name, bool fallback);
    // Throws "Orvanta error: …" naming the first parameter not read.
    void finish() const;

private:
    const std::string *find(const std::string &name);

    std::string moduleName_;
    const ModuleParameters &parameters_;
    std::set<std::string> known_;
};

} // namespace pointmatch
} // namespace slam

#endif
