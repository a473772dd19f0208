/*
 * Writes the outcome of an online calibration as one JSON file. A success starts from the
 * session's own calibration text, so its unrelated keys survive, and the new transforms and
 * figures are laid over it; a failure record is built from scratch. Both go through one writer
 * that reports success only once the stream has closed without error.
 */
#include "slam/pipeline/calibration_result_file.h"

#include "util/base/error.h"
#include "util/io/json_matrix.h"

#include <nlohmann/json.hpp>

#include <fstream>

namespace slam {
namespace {

// nlohmann's object type keeps its members sorted by key, so the compact dump
// is the sorted form the file promises.
bool writeJsonFile(const std::string &path, const nlohmann::json &document) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    // Bytes that are not valid UTF-8 are replaced instead of making the dump throw, so a path or
    // error text in another encoding still gives a file.
    file << document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Closing flushes the buffer, so a write error that shows up only then is still seen by the
    // check below.
    file.close();
    return static_cast<bool>(file);
}

} // namespace

bool writeCalibrationResult(const std::string &path, const std::string &calibrationJson,
                            const std::vector<Eigen::Matrix4d> &imuToCamera, const CalibrationResultFigures &figures) {
    // With exceptions turned off, malformed text gives a discarded value, which the next check
    // catches.
    nlohmann::json document = nlohmann::json::parse(calibrationJson, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        util::printError("The calibration JSON does not parse; no calibration result was written.");
        return false;
    }
    // Indexing adds a missing key as null, so an absent "cameras" and an explicit null both become
    // an empty array.
    nlohmann::json &cameras = document["cameras"];
    if (cameras.is_null()) cameras = nlohmann::json::array();
    if (!cameras.is_array()) {
        util::printError("The calibration JSON's \"cameras\" is not an array; no calibration result was written.");
        return false;
    }
    // Transforms match cameras by index, and missing entries are padded with null, which becomes
    // an object when its key is set. With one camera listed and two transforms, the first entry
    // keeps its other keys and the second holds only "imuToCamera".
    for (std::size_t i = 0; i < imuToCamera.size(); ++i) {
        while (cameras.size() < i + 1) cameras.push_back(nullptr);
        cameras[i]["imuToCamera"] = util::matrix4ToJson(imuToCamera[i]);
    }
    document["calibrationResult"] = {
        {"mae", figures.mae}, {"rmse", figures.rmse}, {"status", "SUCCESS"}, {"stereoMatches", figures.stereoMatches}};
    // A failed write is only reported; the return value speaks for the calibration text alone.
    if (!writeJsonFile(path, document)) {
        util::printError(util::formatMessage("Failed to save optimized calibration to %s", path.c_str()));
    }
    return true;
}

void writeCalibrationFailure(const std::string &path, const std::string &error) {
    const nlohmann::json document = {{"calibrationResult", {{"error", error}, {"status", "FAILED"}}}};
    if (!writeJsonFile(path, document)) {
        util::printError(util::formatMessage("Failed to save failed calibration result to %s", path.c_str()));
    }
}

} // namespace slam
