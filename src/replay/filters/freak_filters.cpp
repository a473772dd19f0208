/*
 * Fills each frame entry's FREAK features from binary files, one file per camera and sample. Both
 * stages wait for samples that carry frames and images, build a path and hand it to readRecords(),
 * which cuts the file into fixed-size records and decodes them by layout. The parser settles its
 * layout and file naming once, at construction, and takes a missing file as no features; the
 * detector stage has a fixed layout and throws instead. Numbered file names follow each stage's
 * own sample counter, not the sample's frame number or time.
 */
#include "replay/filters/freak_filters.h"

#include "util/base/error.h"
#include "util/io/file_util.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

namespace odometry {
namespace {

// Record layouts of the stored files: little-endian, no header.
enum class FreakLayout { FLOATS_AND_INTS = 0, FLOATS_AND_BYTES = 1, DETECTOR_CACHE = 2 };

std::size_t recordSize(FreakLayout layout) {
    switch (layout) {
    case FreakLayout::FLOATS_AND_INTS: return 96;
    // 64 descriptor bytes, three floats and two single bytes: 64 + 12 + 2 = 78, with no padding at
    // the end.
    case FreakLayout::FLOATS_AND_BYTES: return 78;
    case FreakLayout::DETECTOR_CACHE: return 84;
    }
    return 0;
}

template <class T>
T valueAt(const std::uint8_t *record, std::size_t offset) {
    // Copying the bytes avoids a misaligned read; they are taken in the machine's own order, so
    // the little-endian files need a little-endian host.
    T value;
    std::memcpy(&value, record + offset, sizeof(T));
    return value;
}

FreakDescriptorFeature decode(const std::uint8_t *record, FreakLayout layout) {
    FreakDescriptorFeature feature;
    std::memcpy(feature.descriptor.data(), record, feature.descriptor.size());
    feature.x = valueAt<float>(record, 64);
    feature.y = valueAt<float>(record, 68);
    feature.response = valueAt<float>(record, 72);
    // The fields read above sit at the same offsets in every layout; only the tail differs, and -1
    // marks a value not taken from the record.
    switch (layout) {
    case FreakLayout::FLOATS_AND_INTS:
        feature.scale = valueAt<float>(record, 76);
        feature.extra = -1.0f;
        break;
    case FreakLayout::FLOATS_AND_BYTES:
        feature.scale = static_cast<float>(record[77]);
        feature.extra = -1.0f;
        break;
    case FreakLayout::DETECTOR_CACHE:
        feature.scale = -1.0f;
        feature.extra = static_cast<float>(valueAt<std::int32_t>(record, 80));
        break;
    }
    return feature;
}

// Every whole record of the file; a partial last record is ignored. False
// when the file cannot be opened.
bool readRecords(const std::string &path, FreakLayout layout, bool skipNonFinite,
                 std::vector<FreakDescriptorFeature> &features) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    const std::size_t size = recordSize(layout);
    std::array<std::uint8_t, 96> record{};
    // read() fails on a short last record: 200 bytes of 78-byte records give two features, and the
    // last 44 bytes are dropped.
    while (file.read(reinterpret_cast<char *>(record.data()), static_cast<std::streamsize>(size))) {
        FreakDescriptorFeature feature = decode(record.data(), layout);
        if (skipNonFinite && (!std::isfinite(feature.x) || !std::isfinite(feature.y))) {
            util::warn("Non-finite point coordinates: [%f, %f].", feature.x, feature.y);
            continue;
        }
        features.push_back(feature);
    }
    return true;
}

// "<folder>/<kind><camera + 1>/<count, 8 digits>.bin".
std::string numberedFile(const std::string &folder, const char *kind, std::size_t camera, std::uint64_t count) {
    char name[64];
    // Camera 0 and count 12 with kind "freak" give freak1/00000012.bin; a count beyond eight
    // digits is written in full.
    std::snprintf(name, sizeof(name), "%s%zu/%08llu.bin", kind, camera + 1, static_cast<unsigned long long>(count));
    return folder + "/" + name;
}

// Also decides which samples advance the file counters: one with frames but no images takes no
// number.
bool carriesImages(const InputSample &sample) { return sample.frames && sample.images; }

class FilterFreakParser : public InputFilter {
public:
    FilterFreakParser(std::shared_ptr<InputFilter> upstream, const std::string &folder)
        : upstream(std::move(upstream)), folder(folder) {
        readInfo();
    }

    bool next(InputSample &sample) override {
        if (!upstream->next(sample)) return false;
        if (!carriesImages(sample)) return true;
        for (std::size_t i = 0; i < sample.frames->size(); ++i) {
            InputSample::Frame &entry = (*sample.frames)[i];
            // Cleared first because readRecords() appends, and so that an entry without a file
            // keeps no features from upstream.
            entry.freakFeatures.clear();
            std::string path;
            if (useDescriptorPaths) {
                if (entry.descriptorPath.empty()) continue;
                path = folder + "/" + entry.descriptorPath;
            } else {
                path = numberedFile(folder, "freak", i, frameCount);
            }
            readRecords(path, layout, true, entry.freakFeatures);
        }
        // Advanced once per sample, after all cameras, so the files of one sample share a number.
        ++frameCount;
        return true;
    }
    void rewind() override {}

private:
    // info.json, when present, names the layout of every file; the frames
    // then name their own files.
    void readInfo() {
        const std::string path = folder + "/info.json";
        // Without the file, or without "data" in it, the defaults stay: numbered files in the
        // FLOATS_AND_INTS layout.
        if (!util::fileExists(path)) return;
        nlohmann::json info;
        try {
            info = nlohmann::json::parse(util::readFile(path));
        } catch (const nlohmann::json::parse_error &e) {
            util::throwError("%s is not valid JSON: %s", path.c_str(), e.what());
        }
        if (!info.is_object() || !info.contains("data")) return;
        const nlohmann::json &data = info["data"];
        if (!data.is_array() && !data.is_object()) {
            util::throwError("%s: \"data\" is neither a list nor an object.", path.c_str());
        }
        for (const nlohmann::json &entry : data) {
            // Only the entry named "freak1/" is looked at, and its layout is used for the files of
            // all cameras. When "data" is an object, the loop visits its member values.
            if (!entry.is_object() || !entry.contains("name") || entry["name"] != "freak1/") continue;
            // A missing key gives a null value, which fails the text check below and throws. The
            // const reference keeps the temporary alive.
            const nlohmann::json &name = entry.contains("binary layout") ? entry["binary layout"] : nlohmann::json();
            if (!name.is_string())
                util::throwError("%s: \"binary layout\" of \"freak1/\" is not a text.", path.c_str());
            static const std::map<std::string, FreakLayout> LAYOUTS = {
                {"64Bfffffii", FreakLayout::FLOATS_AND_INTS},
                {"64BfffBB", FreakLayout::FLOATS_AND_BYTES},
            };
            const auto found = LAYOUTS.find(name.get<std::string>());
            if (found == LAYOUTS.end()) {
                util::throwError("%s: unknown FREAK binary layout \"%s\".", path.c_str(),
                                 name.get<std::string>().c_str());
            }
            layout = found->second;
            useDescriptorPaths = true;
            return;
        }
    }

    std::shared_ptr<InputFilter> upstream;
    std::string folder;
    std::uint64_t frameCount = 0;
    bool useDescriptorPaths = false;
    FreakLayout layout = FreakLayout::FLOATS_AND_INTS;
};

class FilterFreakDetector : public InputFilter {
public:
    FilterFreakDetector(std::shared_ptr<InputFilter> upstream, const std::string &folder)
        : upstream(std::move(upstream)), folder(folder) {}

    bool next(InputSample &sample) override {
        if (!upstream->next(sample)) return false;
        if (!carriesImages(sample)) return true;
        for (std::size_t i = 0; i < sample.frames->size(); ++i) {
            // Looks at the key only: a camera whose entry is a null image still needs its file.
            if (!sample.images->count(static_cast<int>(i))) continue;
            InputSample::Frame &entry = (*sample.frames)[i];
            entry.freakFeatures.clear();
            const std::string path = numberedFile(folder, "freak-bin", i, frameCount);
            // False means the file could not be opened; an empty file is accepted and gives no
            // features. Points with non-finite coordinates are kept here, unlike in the parser.
            if (!readRecords(path, FreakLayout::DETECTOR_CACHE, false, entry.freakFeatures)) {
                util::throwError("Built without FREAK detector support.");
            }
        }
        ++frameCount;
        return true;
    }
    void rewind() override {}

private:
    std::shared_ptr<InputFilter> upstream;
    std::string folder;
    std::uint64_t frameCount = 0;
};

} // namespace

std::shared_ptr<InputFilter> createFilterFreakParser(std::shared_ptr<InputFilter> upstream, const std::string &folder) {
    return std::make_shared<FilterFreakParser>(std::move(upstream), folder);
}

std::shared_ptr<InputFilter> createFilterFreakDetector(std::shared_ptr<InputFilter> upstream,
                                                       const std::string &folder) {
    return std::make_shared<FilterFreakDetector>(std::move(upstream), folder);
}

} // namespace odometry
