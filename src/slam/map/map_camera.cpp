#include "slam/map/map_camera.h"

namespace slam {
namespace {

// Copies keep the kind and current parameters but never the tracker
// camera: a copied record must not share calibration state with the live map.
std::unique_ptr<Camera::Model> plainCopyOf(const Camera::Model *model) {
    if (!model) return nullptr;
    return Camera::Model::create(model->modelType(), model->parameters(), model->parameterCount());
}

} // namespace

Camera::Camera(const Camera &other) : id(other.id), pose(other.pose), model(plainCopyOf(other.model.get())) {}

Camera &Camera::operator=(const Camera &other) {
    // Built before anything changes, so self-assignment and a failing
    // factory both leave this record as it was.
    std::unique_ptr<Model> copy = plainCopyOf(other.model.get());
    id = other.id;
    pose = other.pose;
    model = std::move(copy);
    return *this;
}

} // namespace slam
