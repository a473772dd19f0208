#ifndef ORVANTA_OAK_DEVICE_POLLING_H
#define ORVANTA_OAK_DEVICE_POLLING_H

// Moves device messages into the engine: one IMU message, or one frame group
// of the queue synchroniser, per call. Runs on the polling thread with the
// Python lock held; the lock is released around every engine input, which may
// wait for threads that need it.

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "orvanta/oak_plugin.h"
#include "queue_sync.h"

namespace orvanta {
namespace daiPlugin {

// The engine's colour format of a device image type name; an unknown name
// warns "Unsupported image format <name>" and fails.
ColorFormat toColorFormat(const std::string &typeName);

// Fails with "unexpected dimensions in <name> image" when the message's size
// differs from the expected one.
void checkImageSize(const pybind11::handle &message, const char *name, const ImageSize &expected);

class DevicePoller {
public:
    struct Sizes {
        ImageSize primary;
        ImageSize depth;
        double depthScale = 0.001;
    };

    // Keeps references to all of these; they must outlive the poller.
    DevicePoller(const Configuration &configuration, const Hooks &hooks, const Sizes &sizes,
                 internal::QueueSync &queueSync, const pybind11::object &imuQueue, Vio &vio);

    // True when an IMU message was read and fed.
    bool pollImu();
    // True when a frame group was taken and fed.
    bool pollFrames();

private:
    struct Image;
    struct Capture;
    Image readImage(const internal::QueueSync::Frame *frame) const;
    // A script stream's image; none when the script forwarded no image.
    Image readScriptImage(const internal::QueueSync::Frame *frame) const;
    void fillFeatures(const pybind11::handle &list);
    void feedEncoded(const internal::QueueSync::Group &group, double time);
    // Whole images of the capture, without tracked features.
    void feedImages(const Capture &capture);
    void feedGrayDepth(const Capture &capture, const Image &primary);
    void feedStereo(const Capture &capture, const Image &primary);
    void feedMono(const Capture &capture, const Image &primary);
    // The device's tracked features, with the script's images when it
    // forwarded this capture.
    void feedFeatures(const Capture &capture, const internal::QueueSync::Features &tracked);
    // Frame inputs are numbered in the order they are fed, from 0: the
    // engine finds earlier frames of its pose trail by these numbers, so one
    // number for all of them would mix the frames up.
    int nextFrameNumber();

    const Configuration &configuration;
    const Hooks &hooks;
    const Sizes sizes;
    internal::QueueSync &queueSync;
    const pybind11::object &imuQueue;
    Vio &vio;
    // One IMU message's samples, read under the Python lock and fed without it.
    struct ImuSample {
        double accelerometerTime;
        Vector3d acceleration;
        double gyroscopeTime;
        Vector3d angularVelocity;
    };

    std::vector<MonocularFeature> features;
    std::vector<ImuSample> imuSamples;
    int frameCount = 0;
};

} // namespace daiPlugin
} // namespace orvanta

#endif
