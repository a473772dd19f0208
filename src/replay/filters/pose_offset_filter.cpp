/*
 * Applies a constant error to global poses and external velocities during replay: a turn about the
 * vertical, a shift in metres and a rotation of the orientation. The constructor reads the option
 * text into switches and values; next then hands each wgsPose, whatever its kind, to offsetFix and
 * turns external velocities itself. Positions are edited in a local east-north-up frame whose
 * origin is the first pose seen, and that origin stays for the whole run.
 */
#include "replay/filters/pose_offset_filter.h"

#include "replay/filters/option_number.h"
#include "util/base/error.h"
#include "util/io/file_util.h"
#include "util/sensors/gnss.h"

#include <Eigen/Geometry>

#include <cmath>
#include <vector>

namespace odometry {
namespace {

Eigen::Matrix3d matrixOf(const orvanta::Matrix3d &m) {
    Eigen::Matrix3d out;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) out(r, c) = m[r][c];
    }
    return out;
}

orvanta::Matrix3d arrayOf(const Eigen::Matrix3d &m) {
    orvanta::Matrix3d out;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) out[r][c] = m(r, c);
    }
    return out;
}

// Values are read in single precision.
double number(const std::string &token) { return static_cast<float>(replay::optionNumber(token, "poseOffset")); }

// Eigen's constructor takes w first, while the struct filled below is listed x, y, z, w; mixing
// the orders would give a wrong rotation without an error.
Eigen::Quaterniond eigenOf(const orvanta::Quaternion &q) { return Eigen::Quaterniond(q.w, q.x, q.y, q.z); }
orvanta::Quaternion quaternionOf(const Eigen::Quaterniond &q) { return {q.x(), q.y(), q.z(), q.w()}; }

class FilterPoseOffset : public InputFilter {
public:
    FilterPoseOffset(std::shared_ptr<InputFilter> upstream, const std::string &text) : upstream(std::move(upstream)) {
        std::vector<std::string> groups;
        util::splitString(text, groups, ':');
        for (const std::string &group : groups) {
            std::vector<std::string> values;
            util::splitString(group, values, ',');
            const std::string kind = values.empty() ? std::string() : values.front();
            if (!values.empty()) values.erase(values.begin());
            if (kind == "gnss-pos") {
                parsePosition(kind, values);
            } else if (kind == "gnss-ori") {
                // A later gnss-ori group overrides an earlier one, and a malformed one switches
                // the offset off. The quaternion is not normalised here, so the text should give a
                // unit one.
                orientationOn = values.size() == 4;
                if (orientationOn) {
                    orientationOffset =
                        Eigen::Quaterniond(number(values[0]), number(values[1]), number(values[2]), number(values[3]));
                } else {
                    util::warn("Failed parsing orientation for sensor kind `%s` in -poseOffset (skipping).",
                               kind.c_str());
                }
            } else if (kind == "gnss-heading") {
                if (values.size() != 1) {
                    util::warn("Failed parsing heading for sensor kind `%s` in -poseOffset (skipping).", kind.c_str());
                    continue;
                }
                const double angle = number(values[0]) * M_PI / 180.0;
                headingOn = true;
                // Counterclockwise seen from above: 90 degrees takes an eastward vector (1, 0, 0)
                // to north (0, 1, 0).
                heading << std::cos(angle), -std::sin(angle), 0, std::sin(angle), std::cos(angle), 0, 0, 0, 1;
            } else {
                util::warn("Failed to parse -poseOffset sensor kind `%s`.", kind.c_str());
            }
        }
    }

    bool next(InputSample &sample) override {
        if (!upstream->next(sample)) return false;
        if (sample.wgsPose) offsetFix(*sample.wgsPose);
        if (sample.externalVelocity && headingOn) {
            auto &v = sample.externalVelocity->velocity;
            const Eigen::Vector3d turned = heading * Eigen::Vector3d(v[0], v[1], v[2]);
            v = {turned.x(), turned.y(), turned.z()};
            const Eigen::Matrix3d c = matrixOf(sample.externalVelocity->covariance);
            // When a vector is turned by a matrix R, its covariance C becomes R C R-transposed, so
            // both stay in the same axes.
            sample.externalVelocity->covariance = arrayOf(heading * c * heading.transpose());
        }
        return true;
    }

    void rewind() override {}

private:
    // Parses into locals first, so the offsets change only when all three values parse. A wrong
    // count or an empty value turns the position offset off, while a value that is not a number
    // throws from optionNumber.
    void parsePosition(const std::string &kind, const std::vector<std::string> &values) {
        bool parsed = values.size() == 3;
        Eigen::Vector3d offset = Eigen::Vector3d::Zero(), fractions = Eigen::Vector3d::Zero();
        for (std::size_t i = 0; parsed && i < 3; ++i) {
            std::string value = values[i];
            if (value.empty()) {
                parsed = false;
            } else if (value.back() == '%') {
                value.pop_back();
                fractions[i] = number(value) / 100.0;
            } else {
                offset[i] = number(value);
            }
        }
        positionOn = parsed;
        if (!parsed) {
            util::warn("Failed parsing position for sensor kind `%s` in -poseOffset (skipping).", kind.c_str());
            return;
        }
        positionOffset = offset;
        positionFractions = fractions;
        positionPending = true;
    }

    void offsetFix(orvanta::InputGlobalPose &fix) {
        // The origin is taken before anything is changed, so the first pose sits at zero and the
        // heading turns later ones around it.
        if (!originSet) {
            converter = util::GnssConverter::fromOrigin(fix.coordinates);
            originSet = true;
        }
        const orvanta::Quaternion &q = fix.orientation;
        // An all-zero quaternion counts as no orientation and is left as it is. The test comes
        // before the edits below because q refers to the field they overwrite.
        const bool hasOrientation = q.x != 0 || q.y != 0 || q.z != 0 || q.w != 0;
        if (headingOn) {
            if (hasOrientation) {
                fix.orientation =
                    quaternionOf(Eigen::Quaterniond(heading * eigenOf(fix.orientation).toRotationMatrix()));
            }
            fix.coordinates = converter.enuToWgs(Eigen::Vector3d(heading * converter.wgsToEnu(fix.coordinates)));
            const Eigen::Matrix3d c = matrixOf(fix.positionCovariance);
            fix.positionCovariance = arrayOf(heading * c * heading.transpose());
        }
        // Comes after the turn, so the shift runs along east, north and up and is not itself
        // rotated.
        if (positionOn) {
            if (positionPending) {
                // Shares are taken from the altitude for each axis, and once: 0,0,10% with a first
                // altitude of 200 metres adds 20 metres up from then on.
                positionOffset += fix.coordinates.altitude * positionFractions;
                positionPending = false;
            }
            fix.coordinates = converter.enuToWgs(Eigen::Vector3d(converter.wgsToEnu(fix.coordinates) + positionOffset));
        }
        if (orientationOn && hasOrientation) {
            // Multiplying from the left applies the offset in the world frame, not in the sensor's
            // own.
            fix.orientation = quaternionOf(orientationOffset * eigenOf(fix.orientation));
        }
    }

    std::shared_ptr<InputFilter> upstream;
    bool positionOn = false;
    Eigen::Vector3d positionOffset = Eigen::Vector3d::Zero();
    bool positionPending = true;
    Eigen::Vector3d positionFractions = Eigen::Vector3d::Zero();
    bool orientationOn = false;
    Eigen::Quaterniond orientationOffset = Eigen::Quaterniond::Identity();
    bool headingOn = false;
    Eigen::Matrix3d heading = Eigen::Matrix3d::Identity();
    bool originSet = false;
    util::GnssConverter converter;
};

} // namespace

std::shared_ptr<InputFilter> createFilterPoseOffset(std::shared_ptr<InputFilter> upstream, const std::string &text) {
    return std::make_shared<FilterPoseOffset>(std::move(upstream), text);
}

} // namespace odometry
