#ifndef ORVANTA_TESTS_API_MAPPING_MAPPER_SCENE_H
#define ORVANTA_TESTS_API_MAPPING_MAPPER_SCENE_H

// A SLAM map with two cameras, the frame sets its key frames are made from,
// and a mapper publishing it through an output processor, for the mapper's
// tests and benchmark.

#include "api/mapping/mapper_impl.h"
#include "api/outputs/output_processor.h"
#include "orvanta/mapping.h"
#include "slam/map/map.h"
#include "slam/pipeline/map_recorder.h"
#include "tracker/frame/frame_fixtures.h"
#include "tracker/frame/image.h"

#include <Eigen/Geometry>

#include <memory>
#include <mutex>
#include <vector>

namespace test {

// A SLAM camera model whose undistorted coordinates are the camera's pixels
// shifted by `shift` along x; points left of x = 0 have no pixel.
class ShiftedPixelModel final : public slam::Camera::Model {
public:
    explicit ShiftedPixelModel(float shift) : shift(shift) {}

    int modelType() const override { return 1; }
    int parameterCount() const override { return 0; }
    double *parameters() override { return nullptr; }
    const double *parameters() const override { return nullptr; }
    bool distort(const Eigen::Vector2f &undistorted, Eigen::Vector2f &pixel) const override {
        if (undistorted.x() < 0.0f) return false;
        pixel = undistorted + Eigen::Vector2f(shift, 0.0f);
        return true;
    }
    bool undistort(const Eigen::Vector2f &pixel, Eigen::Vector2f &undistorted) const override {
        undistorted = pixel - Eigen::Vector2f(shift, 0.0f);
        return true;
    }
    bool normalizedToUndistorted(const Eigen::Vector2d &normalized, Eigen::Vector2d &undistorted, const double *,
                                 double *, double *) const override {
        undistorted = normalized;
        return true;
    }
    bool undistortedToNormalized(const Eigen::Vector2f &undistorted, Eigen::Vector2d &normalized) const override {
        normalized = undistorted.cast<double>();
        return true;
    }
    Eigen::Matrix2f pixelScale(const Eigen::Vector2f &) override { return Eigen::Matrix2f::Identity(); }

private:
    float shift;
};

constexpr int MAPPER_WIDTH = 32, MAPPER_HEIGHT = 24;

// The frame set a key frame is made from: two grey images of cameras 10 cm
// apart along the IMU's x axis, or a grey image paired with a depth image.
struct KeyFrameSource {
    SetBuilder builder;
    std::shared_ptr<util::Bitmap> first = greyBitmap(MAPPER_WIDTH, MAPPER_HEIGHT, 10);
    std::shared_ptr<util::Bitmap> second;

    static std::unique_ptr<KeyFrameSource> stereo() {
        auto source = std::make_unique<KeyFrameSource>();
        source->second = greyBitmap(MAPPER_WIDTH, MAPPER_HEIGHT, 20);
        source->builder.add(source->first).camera = pinhole(MAPPER_WIDTH, MAPPER_HEIGHT, 30.0);
        source->builder.add(source->second).camera = pinhole(MAPPER_WIDTH, MAPPER_HEIGHT, 30.0);
        source->builder.build();
        return source;
    }

    // The images share their size, so the layout pairs them as aligned; the
    // grey image's camera is calibrated at `cameraWidth` × `cameraHeight`.
    // Without `withDepthImage` the depth source carries no depth image.
    static std::unique_ptr<KeyFrameSource> alignedDepth(int cameraWidth, int cameraHeight, bool withDepthImage) {
        auto source = std::make_unique<KeyFrameSource>();
        source->second = depthBitmap(MAPPER_WIDTH, MAPPER_HEIGHT, 1000);
        const std::shared_ptr<const tracker::Camera> camera = pinhole(cameraWidth, cameraHeight, 30.0);
        source->builder.add(source->first).camera = camera;
        source->builder.add(source->second, true).camera = camera;
        source->builder.build();
        std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::create(source->builder.parameters);
        depth->reset(MAPPER_WIDTH, MAPPER_HEIGHT, 0.001, true, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
        if (withDepthImage) depth->setDepthBitmap(source->second, nullptr);
        source->builder.set.frames[1]->depthFrame = std::move(depth);
        return source;
    }

    const tracker::FrameSet &set() const { return builder.set; }
};

inline util::SE3d poseOf(const Eigen::Vector3d &position, const Eigen::Quaterniond &orientation) {
    return util::SE3d::fromTranslationQuaternion(position, orientation);
}

// How the session consumes mapping outputs.
enum class Delivery {
    NONE, // no mapper callback
    DIRECT, // the callback runs on the SLAM thread
    THREADED, // the callback runs on the "mapperOutput" thread
};

struct MapperScene {
    // Declared first, so that they outlive the processor whose delivery
    // thread writes them until it stops.
    std::mutex mutex;
    // What the mapper callback received (guarded by `mutex`).
    std::vector<std::shared_ptr<const orvanta::mapping::MapperOutput>> delivered;

    std::unique_ptr<slam::Map> map = slam::Map::build();
    std::unique_ptr<api::OutputProcessor> processor;
    std::unique_ptr<slam::MapRecorder> recorder = slam::MapRecorder::create();
    std::unique_ptr<slam::MapperImpl> mapper;
    // The map record of the latest step.
    std::shared_ptr<const reconstruction::MapRecord> record;

    MapperScene(const tracker::FrameSet &first, Delivery delivery, int queueSize = 64) {
        processor = api::OutputProcessor::create(4, queueSize, false, true, delivery == Delivery::THREADED, false);
        if (delivery != Delivery::NONE) {
            processor->setMapperCallback([this](std::shared_ptr<const orvanta::mapping::MapperOutput> output) {
                std::lock_guard<std::mutex> lock(mutex);
                delivered.push_back(std::move(output));
            });
        }
        for (int id = 0; id < 2; ++id) map->addCamera(id).model = std::make_unique<ShiftedPixelModel>(100.0f * id);
        mapper = std::make_unique<slam::MapperImpl>(*processor, first);
    }

    slam::KeyFrame &keyFrame(int id, const Eigen::Vector3d &position,
                             const Eigen::Quaterniond &orientation = Eigen::Quaterniond::Identity()) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.time = 0.5 * id;
        keyFrame.pose = poseOf(position, orientation);
        keyFrame.odometryPose = keyFrame.pose;
        return keyFrame;
    }

    // The key frame sees the point in each listed camera at undistorted (x, y).
    void observe(int keyFrameId, int mapPointId, const Eigen::Vector3d &position,
                 const std::vector<slam::Observation::Measurement> &measurements) {
        map->addMapPoint(mapPointId).position = position;
        map->addObservation(keyFrameId, mapPointId).measurements = measurements;
    }

    // As the SLAM pipeline publishes a kept key frame.
    void publish(int keyFrameId, const tracker::FrameSet &frameSet) {
        const slam::KeyFrame &keyFrame = map->keyFrame(keyFrameId, false);
        std::shared_ptr<const reconstruction::KeyFrameRecord> made = recorder->makeRecord(keyFrame, frameSet);
        mapper->addKeyFrame(*map, keyFrame, frameSet, made);
        recorder->keep(std::move(made), frameSet);
    }

    // One SLAM step's end.
    std::shared_ptr<const orvanta::mapping::MapperOutput> step(bool finalMap = false) {
        record = recorder->publish(*map, finalMap);
        mapper->updateKeyFrames(*map, *record);
        return mapper->publishOutput(finalMap);
    }
};

} // namespace test

#endif
