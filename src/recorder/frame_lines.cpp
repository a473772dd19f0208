/*
 * Builds the JSON line that describes a recorded frame, with a method for each kind of recording.
 * Each of these methods fills one entry per camera or depth map and passes the list to
 * finishLine(), which adds time and number and returns the text; writing that line is left to the
 * caller. frameCounter numbers the lines and cameraCounters the images of single cameras, so calls
 * have to come in recording order, and nothing here locks. Feature descriptors go to binary files
 * of their own, which the entries name by path.
 */
#include "recorder/frame_lines.h"

#include "recorder/color_format.h"
#include "recorder/data_lines.h"
#include "recorder/output_file.h"
#include "util/io/file_util.h"

#include <cstdio>

namespace recorder {
namespace {

using Json = nlohmann::json;

Json featureEntry(std::int32_t id, const orvanta::PixelCoordinates &point) {
    return {{"id", id}, {"point", Json::array({double(point.x), double(point.y)})}};
}

// The field is written when true and left out otherwise; frameSet() does not use this and can also
// write false.
void setMissingBitmap(Json &entry, bool missing) {
    if (missing) {
        entry["missingBitmap"] = true;
    } else {
        entry.erase("missingBitmap");
    }
}

// format must take exactly one std::size_t. With "%08zu.bin" a 64-bit value needs at most 20
// digits, 4 characters and the end mark, 25 in all, so it fits into text.
std::string numbered(const char *format, std::size_t value) {
    char text[32];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

// What the entry of a depth map says about the map.
struct DepthMap {
    // depth() and rgbd() fill these fields by position, and the first three share a type:
    // reordering them would still compile but swap values in the lines.
    int camera;
    int width;
    int height;
    bool present;
    std::int32_t format;
    double scale;
    bool aligned;
    bool missing; // not in the video
};

// A depth map's entry, numbered with its line.
Json depthMapEntry(const Json &depthTemplate, const DepthMap &map, int lineNumber) {
    Json depth = depthTemplate;
    depth["cameraInd"] = map.camera;
    depth["type"] = "depth";
    depth["width"] = map.width;
    depth["height"] = map.height;
    depth["hasDepth"] = map.present;
    depth["colorFormat"] = jsonlColorFormatName(map.present ? map.format : 0);
    setMissingBitmap(depth, map.missing);
    depth["depthScale"] = map.scale;
    depth["aligned"] = map.aligned;
    // Callers pass frameCounter, which is the number finishLine() then gives the line, as it
    // counts up only afterwards.
    depth["number"] = lineNumber;
    return depth;
}

} // namespace

Json featureList(const std::vector<orvanta::MonocularFeature> &features) {
    Json list = Json::array();
    for (const auto &feature : features) list.push_back(featureEntry(feature.id, feature.point));
    return list;
}

FrameLines::FrameLines(std::string folder, FailureReporter reportFailure)
    : folder(std::move(folder)), reportFailure(std::move(reportFailure)),
      entryTemplate(Json::parse(R"({"cameraInd": 0})")),
      depthEntryTemplate(Json::parse(R"({"cameraInd": 0, "width": 0, "height": 0, "colorFormat": "",
          "depthScale": 0.0, "aligned": false, "features": []})")) {}

// Builds an entry without a number. Sizes of 0 or less are left out, and format 0 stands for an
// image that is not in the video: it gives missingBitmap instead of colorFormat.
Json FrameLines::cameraEntry(int camera, int width, int height, const OptionalIntrinsics &intrinsics,
                             std::int32_t format) const {
    Json entry = entryTemplate;
    entry["cameraInd"] = camera;
    if (width > 0) entry["width"] = width;
    if (height > 0) entry["height"] = height;
    if (format != 0) entry["colorFormat"] = jsonlColorFormatName(format);
    setMissingBitmap(entry, format == 0);
    // Only the two x values are tested: if neither is above 0 the intrinsics count as not given,
    // otherwise all four values are written.
    if (intrinsics && (intrinsics->focalLengthX > 0 || intrinsics->principalPointX > 0)) {
        entry["cameraParameters"] = {{"focalLengthX", intrinsics->focalLengthX},
                                     {"focalLengthY", intrinsics->focalLengthY},
                                     {"principalPointX", intrinsics->principalPointX},
                                     {"principalPointY", intrinsics->principalPointY}};
    }
    return entry;
}

Json FrameLines::numberedCameraEntry(int camera, int width, int height, const OptionalIntrinsics &intrinsics,
                                     std::int32_t format) {
    const int number = cameraCounter(camera);
    Json entry = cameraEntry(camera, width, height, intrinsics, format);
    entry["number"] = number;
    return entry;
}

int FrameLines::cameraCounter(int camera) {
    auto found = cameraCounters.find(camera);
    if (found == cameraCounters.end()) {
        cameraCounters[camera] = 0;
        return 0;
    }
    return ++found->second;
}

std::string FrameLines::finishLine(double time, Json frames) {
    const Json line = {{"time", time}, {"number", frameCounter}, {"frames", std::move(frames)}};
    std::string text = dumpLine(line);
    // Counted only once the line exists, so a failed line takes no number.
    ++frameCounter;
    return text;
}

std::string FrameLines::mono(double time, int width, int height, const OptionalIntrinsics &intrinsics,
                             std::int32_t format, const std::vector<orvanta::MonocularFeature> *features) {
    Json entry = cameraEntry(0, width, height, intrinsics, format);
    // A null pointer leaves the field out, while an empty vector gives an empty list.
    if (features) entry["features"] = featureList(*features);
    return finishLine(time, Json::array({std::move(entry)}));
}

// Writes each feature twice under the same id, with firstPoint for camera 0 and secondPoint for
// camera 1, so the id is what pairs the points. Format 0 marks both bitmaps as missing.
std::string FrameLines::stereoFeatures(double time, int width, int height,
                                       const std::vector<orvanta::StereoFeature> &features) {
    Json frames = Json::array();
    for (int camera = 0; camera < 2; ++camera) {
        Json entry = cameraEntry(camera, width, height, std::nullopt, 0);
        Json list = Json::array();
        for (const auto &feature : features) {
            list.push_back(featureEntry(feature.id, camera == 0 ? feature.firstPoint : feature.secondPoint));
        }
        entry["features"] = std::move(list);
        frames.push_back(std::move(entry));
    }
    return finishLine(time, std::move(frames));
}

std::string FrameLines::stereoFrame(double time, int width, int height,
                                    const std::array<OptionalIntrinsics, 2> &intrinsics, std::int32_t format,
                                    const std::array<bool, 2> &recorded) {
    Json frames = Json::array();
    for (int camera = 0; camera < 2; ++camera) {
        // An image that was not recorded still gets an entry and a number; format 0 turns it into
        // a missing one.
        frames.push_back(numberedCameraEntry(camera, width, height, intrinsics[std::size_t(camera)],
                                             recorded[std::size_t(camera)] ? format : 0));
    }
    return finishLine(time, std::move(frames));
}

std::string FrameLines::depth(const DepthLine &line) {
    Json depth = depthMapEntry(depthEntryTemplate,
                               {line.depthCamera, line.width, line.height, line.hasDepthMap, line.depthFormat,
                                line.depthScale, line.aligned, !line.recorded[0]},
                               frameCounter);
    // width and height come from the line; the map's own size is added only when it is not
    // aligned.
    if (!line.aligned) {
        depth["depthWidth"] = line.depthWidth;
        depth["depthHeight"] = line.depthHeight;
    }
    depth["features"] = featureList(line.features);
    Json frames = Json::array({std::move(depth)});
    if (line.imageFormat != 0) {
        // recorded holds the depth map at 0 and image i at i + 1: with two images, the flag of the
        // second is recorded[2].
        for (std::size_t i = 0; i < line.imageCount && i < line.imageCameras.size(); ++i) {
            frames.push_back(numberedCameraEntry(line.imageCameras[i], line.width, line.height, std::nullopt,
                                                 line.recorded[i + 1] ? line.imageFormat : 0));
        }
    }
    return finishLine(line.time, std::move(frames));
}

std::string FrameLines::rgbd(const RgbdLine &line) {
    Json color = entryTemplate;
    color["cameraInd"] = 0;
    color["type"] = "depth";
    color["width"] = line.width;
    color["height"] = line.height;
    color["colorFormat"] = jsonlColorFormatName(line.colorFormat);
    setMissingBitmap(color, !line.recorded[0]);
    Json depth = depthMapEntry(depthEntryTemplate,
                               {1, line.depthWidth, line.depthHeight, true, line.depthFormat, line.depthScale,
                                line.aligned, !line.recorded[1]},
                               frameCounter);
    return finishLine(line.time, Json::array({std::move(color), std::move(depth)}));
}

std::string FrameLines::frameSet(double time, const std::vector<FrameSetCamera> &cameras) {
    // Once one camera has no image, every entry carries the field: with the second of three
    // missing they say false, true, false. With none missing it is left out.
    bool anyMissing = false;
    for (const auto &camera : cameras) anyMissing = anyMissing || camera.missing;
    Json frames = Json::array();
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const FrameSetCamera &camera = cameras[i];
        Json entry = entryTemplate;
        entry["cameraInd"] = int(i);
        entry["width"] = camera.width;
        entry["height"] = camera.height;
        if (camera.isDepth) entry["hasDepth"] = true;
        // 0 and 1 both mean that no scale was given.
        if (camera.depthScale != 1.0f && camera.depthScale != 0.0f) entry["depthScale"] = double(camera.depthScale);
        if (anyMissing) entry["missingBitmap"] = camera.missing;
        if (camera.exposureTime > 0) entry["exposureTimeSeconds"] = double(camera.exposureTime);
        if (camera.gain > 0) entry["gain"] = double(camera.gain);
        if (!camera.features.empty()) entry["features"] = featureList(camera.features);
        // Has to come before finishLine(): the file is named after frameCounter, which must still
        // be this line's number.
        if (!camera.descriptors.empty()) entry["descriptorPath"] = writeDescriptors(int(i), camera.descriptors);
        frames.push_back(std::move(entry));
    }
    return finishLine(time, std::move(frames));
}

std::string FrameLines::writeDescriptors(int camera, const std::vector<FreakRecord> &records) {
    const std::string relativeFolder = "freak" + std::to_string(camera + 1);
    const std::string fileName = relativeFolder + "/" + numbered("%08zu.bin", std::size_t(frameCounter));
    const std::string directory = folder + "/" + relativeFolder;
    if (!util::isDirectory(directory)) util::makeDirectories(directory);
    std::string bytes;
    bytes.reserve(records.size() * FREAK_RECORD_BYTES);
    for (const FreakRecord &record : records)
        bytes.append(reinterpret_cast<const char *>(record.data()), record.size());
    writeFile(fileName, bytes);
    // One info.json serves all descriptor files, so it is written along with the first of them.
    // Its layout text has to follow any change to FreakRecord.
    if (!layoutWritten) {
        // Tells the replay the record layout, and that entries name their files.
        const Json info = {{"data", Json::array({{{"name", "freak1/"}, {"binary layout", "64BfffBB"}}})}};
        writeFile("info.json", dumpLine(info) + "\n");
        layoutWritten = true;
    }
    return fileName;
}

void FrameLines::writeFile(const std::string &name, const std::string &content) const {
    const std::string error = writeWholeFile(folder + "/" + name, content);
    if (!error.empty()) recorder::reportFailure(reportFailure, "cannot write " + name + ": " + error);
}

} // namespace recorder
