/*
 * Answers pose, velocity and track-position queries from a stored copy of the last output.
 * setOutput() replaces that copy and indexes its map points by id; setCurrentPose() may then put a
 * predicted pose in front, with the stored pose as the only trail entry, until the next
 * setOutput(). Index -1 means the current pose and other indices read the trail.
 */
#include "odometry/records/vio_adapter.h"
#include "util/base/error.h"

namespace odometry {

namespace {

constexpr int TRACKING = 2;

class AftVioAdapterImpl : public AftVioAdapter {
public:
    bool predictionAvailable() const override { return output.status == TRACKING; }

    bool trackPosition(int trackId, bool, double, double, double, Eigen::Vector3d &out) const override {
        auto it = points.find(trackId);
        if (it == points.end()) return false;
        out = it->second.position;
        return true;
    }

    Eigen::Vector3d velocity() const override { return output.velocity(); }

    int poseTrailSize() const override {
        return output.status == TRACKING ? static_cast<int>(output.poseTrailSize()) : 0;
    }

    Eigen::Vector3d posePosition(int i) const override {
        return fromTrail(i) ? output.poseTrailPosition(static_cast<std::size_t>(i)) : output.position();
    }
    Eigen::Vector4d poseOrientation(int i) const override {
        return fromTrail(i) ? output.poseTrailOrientation(static_cast<std::size_t>(i)) : output.orientation();
    }
    double poseTime(int i) const override {
        return fromTrail(i) ? output.poseTrailTime(static_cast<std::size_t>(i)) : output.time;
    }
    double trailFrameTime(int) const override { util::throwInternalError(69); }
    int poseFrameNumber(int i) const override {
        return fromTrail(i) ? output.poseTrailFrameNumber(static_cast<std::size_t>(i)) : output.poseFrameNumber();
    }

    void setCurrentPose(double time, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) override {
        trail->clear();
        // The stored pose must be saved before the setters overwrite it. With a last output at
        // 1.00 and a prediction for 1.05, the trail entry has 1.00 and poseTime(-1) gives 1.05.
        trail->push_back({output.time, output.poseFrameNumber(), output.position(), output.orientation()});
        output.setPosition(position);
        output.setOrientation(orientation);
        output.setPoseTrail(trail);
        output.time = time;
    }

    void setOutput(const Output &newOutput) override {
        output = newOutput;
        // Cleared before the null check, so an output without a cloud leaves no points of an
        // earlier one.
        points.clear();
        if (!output.pointCloud) return;
        for (const PointFeature &feature : *output.pointCloud) {
            // Points with a negative id cannot be looked up; of two with the same id the later one
            // wins.
            if (feature.id >= 0) points[feature.id] = feature;
        }
    }

private:
    // With an empty trail any index falls back to the current pose.
    bool fromTrail(int i) const { return i != -1 && output.poseTrailSize() > 0; }

    Output output;
    std::shared_ptr<Output::PoseTrail> trail = std::make_shared<Output::PoseTrail>();
    std::map<int, PointFeature> points;
};

} // namespace

std::unique_ptr<AftVioAdapter> AftVioAdapter::build(const Parameters &) {
    return std::make_unique<AftVioAdapterImpl>();
}

} // namespace odometry
