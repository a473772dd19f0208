/*
 * Keeps a frame's own input values next to a pointer to the record the layout holds for it. The
 * setters write own values only. Queries such as width() and imuToCamera() go through
 * frameRecord() and throw while no record is linked, whereas isDepth(), depthScale() and the input
 * sizes answer from the own values at any time. A refill or reset drops the record, so it must be
 * linked again before the first group works.
 */
#ifndef ORVANTA_TRACKER_FRAME_FRAME_IMPL_H
#define ORVANTA_TRACKER_FRAME_FRAME_IMPL_H

// The only frame implementation, shared by the frame set (which makes the
// frames) and the layout (which reads their own values and links them to
// their records). Not for other users.

#include "tracker/frame/frame_set_config.h"

#include <optional>

namespace tracker {

class FrameImpl final : public Frame {
public:
    void setWidth(int width) final { ownInputWidth = width; }
    void setHeight(int height) final { ownInputHeight = height; }
    // Does not change what imuToCamera() returns, since that reads the record.
    void setImuToCamera(const Eigen::Matrix4d &matrix) final { imuToCameraOverride = matrix; }
    void setExtraValue(std::optional<double> value) final { extraValue = value; }
    void setUndistorted(bool value) final { undistorted = value; }
    void setSourceIndex(int index) final { ownSourceIndex = index; }
    void setIsDepth(bool value) final { depth = value; }
    void setDepthScale(double scale) final { ownDepthScale = scale; }
    void setTags(const std::vector<std::int64_t> &values) final { tags = values; }
    void setPresent(bool value) final { present = value; }
    void setExposureTime(float seconds) final { ownExposureTime = seconds; }
    void setGain(float value) final { ownGain = value; }
    void reset() final;
    void setFromInput(const orvanta::InputFrame &input) final;
    void copyFrom(const Frame &other) final;
    int framePosition() const final;
    int width() const final;
    int height() const final;
    int inputWidth() const final { return ownInputWidth; }
    int inputHeight() const final { return ownInputHeight; }
    Eigen::Matrix4d imuToCamera() const final;
    RollingShutter rollingShutter() const final;
    bool isUndistorted() const final;
    int sourceIndex() const final;
    bool isDepth() const final { return depth; }
    double depthScale() const final { return ownDepthScale; }
    std::optional<float> exposureTime() const final { return ownExposureTime; }
    std::optional<float> gain() const final { return ownGain; }
    int cameraIndex() const final;

    const FrameSetConfig::FrameRecord &frameRecord() const;

    // Not owned, and null after every reset or refill.
    const FrameSetConfig::FrameRecord *record = nullptr;
    // Set by a refill and cleared by reset(). The frame set's list functions give null for a frame
    // that is not present.
    bool present = false;
    int ownInputWidth = -1;
    int ownInputHeight = -1;
    Eigen::Matrix4d imuToCameraOverride = Eigen::Matrix4d::Zero();
    std::optional<double> extraValue;
    // isUndistorted() reads the record instead; the frame set's marked and unmarked queries read
    // this flag.
    bool undistorted = false;
    int ownSourceIndex = -1;
    bool depth = false;
    double ownDepthScale = -1.0;
    std::optional<float> ownExposureTime;
    std::optional<float> ownGain;
    std::vector<std::int64_t> tags;

private:
    // Detaches the frame from its record and its previous image.
    void releaseForRefill();
};

// The cast is unchecked and holds only while FrameImpl is the sole class derived from Frame.
inline const FrameImpl &implOf(const Frame &frame) { return static_cast<const FrameImpl &>(frame); }
inline FrameImpl &implOf(Frame &frame) { return static_cast<FrameImpl &>(frame); }

} // namespace tracker

#endif
