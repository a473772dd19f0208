/*
 * Turns a Configuration into YAML text with one "key: value" line per setting and a closing
 * parameterSets list. Pipeline::buildConfigurationYaml writes the lines and collects set names on
 * the way; writeSlamLines adds its own to the same vector. The list therefore has to come last,
 * once the vector is complete.
 */
#include <sstream>
#include <string>
#include <vector>

#include "orvanta/messages.h"
#include "orvanta/oak_plugin.h"

namespace orvanta {
namespace daiPlugin {
namespace {

// A line break inside a written text would add configuration lines of its
// own, so such texts are refused; everything else is written verbatim.
const std::string &singleLine(const std::string &text, const std::string &what) {
    if (text.find_first_of("\r\n") != std::string::npos) {
        throwReportedError("Line break in `%s` of the plug-in configuration.", what.c_str());
    }
    return text;
}

// SLAM's lines; the parameter sets it needs join `sets`.
void writeSlamLines(std::ostream &text, const Configuration &c, std::vector<std::string> &sets) {
    text << "useSlam: True\n";
    // Checked even with the feature tracker on, where the interval written below is 0 whatever
    // this value is.
    if (c.keyframeCandidateEveryNthFrame < 1) {
        throwReportedError("keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.");
    }
    // With the device tracker the Script nodes pick the candidates.
    if (c.useFeatureTracker) {
        text << "keyframeCandidateInterval: 0\n";
    } else {
        text << "keyframeCandidateInterval: " << c.keyframeCandidateEveryNthFrame << "\n";
    }
    // A map to load takes precedence: with both paths set, no aprilTagPath line is written.
    if (!c.mapLoadPath.empty()) {
        text << "mapLoadPath: " << singleLine(c.mapLoadPath, "mapLoadPath") << "\n";
        sets.push_back("relocalization");
    } else if (!c.aprilTagPath.empty()) {
        text << "aprilTagPath: " << singleLine(c.aprilTagPath, "aprilTagPath") << "\n";
        sets.push_back("april-tags");
    }
    if (!c.mapSavePath.empty()) {
        text << "mapSavePath: " << singleLine(c.mapSavePath, "mapSavePath") << "\n";
        text << "computeStereoPointCloud: True\n";
        text << "stereoPointCloudMaxDepth: 3.0\n";
        if (c.inputResolution == "800p") text << "stereoPointCloudStride: 10\n";
    }
}

} // namespace

std::string Pipeline::buildConfigurationYaml(const Configuration &configuration) {
    const Configuration &c = configuration;
    // A copy, so that the sets added below don't change the caller's configuration.
    std::vector<std::string> sets = c.parameterSets;
    if (c.fastVio) sets.push_back("fast-vio");

    std::ostringstream text;
    if (!c.useStereo) text << "useStereo: False\n";
    if (c.useFeatureTracker) text << "depthErrorScale: 0.1\n";
    if (c.useSlam) writeSlamLines(text, c, sets);
    if (c.lowLatency) sets.push_back("low-latency");
    if ((c.useStereo || c.forceRectified) && !c.forceUnrectified && !c.useEncodedVideo) {
        text << "alreadyRectified: True\n";
    }
    if (c.useVioAutoExposure) text << "aeEnabled: True\n";
    for (const auto &entry : c.internalParameters) {
        // These two keys are left out of the text.
        if (entry.first == "isRae" || entry.first == "useRaeBackCameras") continue;
        text << singleLine(entry.first, "internalParameters") << ": " << singleLine(entry.second, "internalParameters")
             << "\n";
    }
    // The order is the caller's sets, fast-vio, the SLAM set, then low-latency, for example
    // [fast-vio,relocalization,low-latency]. Without sets the line ends in [].
    text << "parameterSets: [";
    for (std::size_t i = 0; i < sets.size(); ++i) {
        if (i > 0) text << ",";
        text << singleLine(sets[i], "parameterSets");
    }
    text << "]\n";
    return text.str();
}

} // namespace daiPlugin
} // namespace orvanta
