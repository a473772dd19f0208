/*
 * Builds two calibration targets whose image corners come ready-made from a JSON definition, so no
 * image is ever searched. SuppliedCorners loads the per-image corners once, and both targets
 * forward detectCorners to it with a timestamp and camera index. They differ in their 3D side: one
 * copies its points from the definition into the owner, the other hands the definition and owner
 * to a checkerboard geometry, which also supplies its collinear rows. Each checks the definition's
 * kind before reading anything else.
 */
#include "checkerboard.h"
#include "pattern_kinds.h"
#include "util/base/error.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>

namespace calibcore {
namespace {

struct PatternPoint {
    std::vector<double> pixel;
    int id = 0;
};

struct PatternFrame {
    int id = 0;
    int cameraId = 0;
    double time = 0.0;
    std::vector<PatternPoint> points2d;
};

// Corners supplied per image by the definition file, found by (time, camera).
class SuppliedCorners {
public:
    // Reads every image up front, so a missing key or short pixel throws during construction
    // rather than at the first lookup.
    explicit SuppliedCorners(const nlohmann::json &definition) {
        for (const nlohmann::json &image : definition.at("images")) {
            PatternFrame frame;
            frame.id = pattern_kinds::readInt(image, "id");
            frame.cameraId = pattern_kinds::readInt(image, "cameraId");
            frame.time = pattern_kinds::readDouble(image, "time");
            for (const nlohmann::json &point : image.at("points2d")) {
                PatternPoint p;
                p.pixel = point.at("pixel").get<std::vector<double>>();
                // Only the first two numbers are used later; a longer list passes and its extra
                // numbers are ignored.
                if (p.pixel.size() < 2) {
                    util::throwReportedError("A \"pixel\" of the calibration target has %zu numbers, expected 2.",
                                             p.pixel.size());
                }
                p.id = pattern_kinds::readInt(point, "id");
                frame.points2d.push_back(p);
            }
            // Seconds become whole nanoseconds, cut toward zero, to match the integer timestamp
            // given to detect: time 1.5 on camera 0 gives the key (1500000000, 0).
            const std::pair<std::int64_t, int> key(static_cast<std::int64_t>(frame.time * 1e9), frame.cameraId);
            if (frameIndex.count(key)) {
                std::cerr << "Duplicate timestamp " << key.first << " (cam " << key.second
                          << ") in custom calibration target!" << std::endl;
            }
            // On a duplicate key the later image wins. The earlier one stays in frames,
            // unreachable by lookup but still counted by frameCount.
            frameIndex[key] = frames.size();
            frames.push_back(frame);
        }
    }

    // Both outputs are cleared first, so an image without an entry yields no corners instead of
    // those of the previous call. Nothing is ever put in rejected.
    void detect(DetectedCorners &accepted, DetectedCorners &rejected, std::int64_t timestampNs, int cameraIndex) const {
        accepted = DetectedCorners();
        rejected = DetectedCorners();
        auto found = frameIndex.find({timestampNs, cameraIndex});
        if (found == frameIndex.end()) return;
        for (const PatternPoint &point : frames[found->second].points2d) {
            accepted.corners.emplace_back(point.pixel[0], point.pixel[1]);
            accepted.corner_ids.push_back(point.id);
            // Supplied corners have no search radius of their own; a fixed one keeps the three
            // lists the same length.
            accepted.radii.push_back(2.0);
        }
    }

    std::size_t frameCount() const { return frames.size(); }

private:
    std::vector<PatternFrame> frames;
    // Holds positions in frames, not pointers, which stay valid while that vector grows.
    std::map<std::pair<std::int64_t, int>, std::size_t> frameIndex;
};

void requireKind(const nlohmann::json &definition, const std::string &kind) {
    const std::string given = definition.at("kind").get<std::string>();
    if (given != kind) {
        util::throwReportedError("Calibration target \"kind\" must be \"%s\", got \"%s\".", kind.c_str(),
                                 given.c_str());
    }
}

class CustomCalibrationTarget : public AbstractCalibrationPattern {
public:
    // The comma expression fixes the order: the kind is checked before the owner's points are
    // overwritten, and only its last operand, the definition, reaches SuppliedCorners.
    CustomCalibrationTarget(const nlohmann::json &definition, CalibrationPattern &owner)
        : supplied((requireKind(definition, "custom"), readFeatures(definition, owner), definition)) {}

    void detectCorners(const std::shared_ptr<ManagedImage<std::uint16_t>> &, DetectedCorners &accepted,
                       DetectedCorners &rejected, std::int64_t timestampNs, int cameraIndex) override {
        supplied.detect(accepted, rejected, timestampNs, cameraIndex);
    }

    // Free-form points carry no row structure to derive lines from, so the request is refused with
    // an error.
    std::vector<std::vector<int>> collinearCornerIds() override {
        util::throwReportedError("Custom calibration pattern requires base calibration");
    }

private:
    static void readFeatures(const nlohmann::json &definition, CalibrationPattern &owner) {
        const nlohmann::json &features = definition.at("features3d");
        // Replaces whatever the owner held; feature k lands at index k, in homogeneous form with a
        // last coordinate of 1.
        owner.corners3d.assign(features.size(), Eigen::Vector4d::Zero());
        for (std::size_t k = 0; k < features.size(); ++k) {
            const auto xyz = features[k].get<std::vector<double>>();
            if (xyz.size() < 3) {
                util::throwReportedError("\"features3d\" entry %zu has %zu numbers, expected 3.", k, xyz.size());
            }
            owner.corners3d[k] = Eigen::Vector4d(xyz[0], xyz[1], xyz[2], 1.0);
        }
    }

    SuppliedCorners supplied;
};

class ExternalCheckerboard : public AbstractCalibrationPattern {
public:
    // geometry is declared before supplied and so is built first; the kind check inside its
    // argument therefore precedes all other reading.
    ExternalCheckerboard(const nlohmann::json &definition, CalibrationPattern &owner)
        : geometry((requireKind(definition, "ext_checker"), definition), owner), supplied(definition) {
        std::cout << "Found " << supplied.frameCount() << " frames" << std::endl;
    }

    void detectCorners(const std::shared_ptr<ManagedImage<std::uint16_t>> &, DetectedCorners &accepted,
                       DetectedCorners &rejected, std::int64_t timestampNs, int cameraIndex) override {
        supplied.detect(accepted, rejected, timestampNs, cameraIndex);
    }

    std::vector<std::vector<int>> collinearCornerIds() override { return geometry.cornerRows(); }

private:
    CheckerboardGeometry geometry;
    SuppliedCorners supplied;
};

} // namespace

namespace pattern_kinds {
std::unique_ptr<AbstractCalibrationPattern> makeCustomTarget(const nlohmann::json &definition,
                                                             CalibrationPattern &owner) {
    return std::make_unique<CustomCalibrationTarget>(definition, owner);
}
std::unique_ptr<AbstractCalibrationPattern> makeExternalCheckerboard(const nlohmann::json &definition,
                                                                     CalibrationPattern &owner) {
    return std::make_unique<ExternalCheckerboard>(definition, owner);
}
} // namespace pattern_kinds
} // namespace calibcore
