/*
 * Counts tested and rejected stereo matches over successive image pairs and gives one verdict when
 * enough have been seen. If nearly all were rejected, it warns, and tests the latest pair's
 * rejected matches again with one or both camera transforms inverted to suggest a cause. The
 * counters last between calls and stop changing once the verdict is reached.
 */
#include "tracker/flow/stereo_geometry_check.h"

#include "parameters/parameters.h"
#include "tracker/flow/epipolar_curves.h"
#include "tracker/frame/frame.h"
#include "util/base/data_warnings.h"
#include "util/base/error.h"

#include <Eigen/LU>

#include <array>
#include <string>

namespace tracker {
namespace {

// Right calibrations lose a few tenths of their matches to the test at most
// (repeated texture, occlusion, fast motion); a wrong one loses nearly all.
// Image pairs (a frame's tracking and its detection are one pair each).
constexpr std::size_t PAIRS_JUDGED = 10;
// Both minimums must be met: with 15 matches per pair, 10 pairs give only 150, so the verdict
// waits for pair 14 and its 210 matches.
constexpr std::size_t MATCHES_JUDGED = 200;
// The share must exceed this: 160 rejected of 200 passes without a warning, 170 of 200 does not.
constexpr double WRONG_SHARE = 0.8;
// An inverted imuToCamera is named when inverting it explains most of the
// rejected matches.
constexpr double EXPLAINED_SHARE = 0.6;

struct Inversion {
    bool invertA;
    bool invertB;
};
// A later entry must explain strictly more to win, so on a tie a single inverted camera is named
// before both.
constexpr std::array<Inversion, 3> INVERSIONS = {{{false, true}, {true, false}, {true, true}}};

class StereoGeometryCheckImpl : public StereoGeometryCheck {
public:
    explicit StereoGeometryCheckImpl(const odometry::Parameters &parameters)
        : epipolarMaxDistance(parameters.tracker.epipolarMaxDistance),
          minDepth(float(parameters.core.minTriangulationDistance)) {}

    void observe(const std::vector<Feature::Point> &pointsA, const std::vector<Feature::Point> &pointsB,
                 const std::vector<int> &statusB, std::size_t tested, const Frame &frameA,
                 const Frame &frameB) override {
        // A pair without tested matches does not count towards the pairs needed.
        if (judged || tested == 0) return;
        std::size_t rejected = 0;
        for (int status : statusB) rejected += status == Feature::EPIPOLAR_REJECT;
        ++pairs;
        testedMatches += tested;
        rejectedMatches += rejected;
        if (pairs < PAIRS_JUDGED || testedMatches < MATCHES_JUDGED) return;
        // Set before the share is looked at, so a good result ends the check just as a bad one
        // does.
        judged = true;
        const double share = double(rejectedMatches) / double(testedMatches);
        if (share <= WRONG_SHARE) return;
        util::countDataWarning();
        // The percentage covers all pairs counted so far, while the likely cause is drawn from the
        // current pair alone.
        util::warn("Stereo matches do not fit the calibrated geometry: %.0f %% of the first %zu matches between "
                   "cameras %d and %d lie off their epipolar curves. %s",
                   100.0 * share, testedMatches, frameA.cameraIndex(), frameB.cameraIndex(),
                   likelyCause(pointsA, pointsB, statusB, frameA, frameB).c_str());
    }

private:
    std::string likelyCause(const std::vector<Feature::Point> &pointsA, const std::vector<Feature::Point> &pointsB,
                            const std::vector<int> &statusB, const Frame &frameA, const Frame &frameB) {
        const Eigen::Matrix4d a = frameA.imuToCamera(), b = frameB.imuToCamera();
        const float radius = epipolarRadius(frameA, epipolarMaxDistance);
        double bestShare = 0;
        const Inversion *best = nullptr;
        for (const Inversion &inversion : INVERSIONS) {
            // Normally this is b times the inverse of a: camera A to IMU, then IMU to camera B.
            // Assuming a is inverted cancels its inverse, so a itself is used; for B the inverse
            // replaces b.
            const Eigen::Matrix4d aToB =
                (inversion.invertB ? b.inverse() : b) * (inversion.invertA ? a : a.inverse()).eval();
            std::size_t rejected = 0, explained = 0;
            // The loop stops at the shortest of the three lists, so lists of unequal length are
            // not read past their ends.
            for (std::size_t i = 0; i < statusB.size() && i < pointsA.size() && i < pointsB.size(); ++i) {
                if (statusB[i] != Feature::EPIPOLAR_REJECT) continue;
                ++rejected;
                explained += fitsEpipolarCurve(pointsA[i], pointsB[i], frameA, frameB, aToB, radius, curve, minDepth);
            }
            // Without rejected matches in this pair the share is 0, no inversion is chosen and the
            // general advice is returned.
            const double share = rejected ? double(explained) / double(rejected) : 0.0;
            if (share > bestShare) {
                bestShare = share;
                best = &inversion;
            }
        }
        if (!best || bestShare < EXPLAINED_SHARE)
            return "Check the imuToCamera matrices and the intrinsics of both cameras in the calibration.";
        const std::string which = best->invertA && best->invertB
                                      ? util::formatMessage("the imuToCamera of cameras %d and %d",
                                                            frameA.cameraIndex(), frameB.cameraIndex())
                                      : util::formatMessage("the imuToCamera of camera %d", best->invertA
                                                                                                ? frameA.cameraIndex()
                                                                                                : frameB.cameraIndex());
        return util::formatMessage("%s may be inverted (camera-to-IMU given where IMU-to-camera belongs): inverted, "
                                   "it fits %.0f %% of them.",
                                   which.c_str(), 100.0 * bestShare);
    }

    const float epipolarMaxDistance;
    const float minDepth;
    // Handed to each curve test and kept as a member, so its storage can serve again.
    std::vector<Feature::Point> curve;
    std::size_t pairs = 0;
    std::size_t testedMatches = 0;
    std::size_t rejectedMatches = 0;
    bool judged = false;
};

} // namespace

StereoGeometryCheck::~StereoGeometryCheck() = default;

std::unique_ptr<StereoGeometryCheck> StereoGeometryCheck::build(const odometry::Parameters &parameters) {
    return std::make_unique<StereoGeometryCheckImpl>(parameters);
}

} // namespace tracker
