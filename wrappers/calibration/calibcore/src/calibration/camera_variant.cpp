/*
 * Gives the camera models held in a CameraVariant one common interface for names, parameters,
 * projection, unprojection and updates. The access functions visit the stored model and work on
 * its concrete type, so callers need not know which model it is. cameraFromName goes the other way
 * and puts a default-constructed model into the variant.
 */
#include "calibcore/camera/camera_variant.h"

namespace calibcore {

namespace {

// Declared without a definition, so a model added to the variant without a NAME below stops the
// build in cameraModelName.
template <class Model>
struct CameraModelTraits;
template <>
struct CameraModelTraits<ExtendedUnifiedCamera<double>> {
    static constexpr const char *NAME = "eucm";
};
template <>
struct CameraModelTraits<DoubleSphereCamera<double>> {
    static constexpr const char *NAME = "ds";
};
template <>
struct CameraModelTraits<KannalaBrandtCamera4<double>> {
    static constexpr const char *NAME = "kb4";
};
template <>
struct CameraModelTraits<KannalaBrandtCamera18<double>> {
    static constexpr const char *NAME = "kb18";
};
template <>
struct CameraModelTraits<UnifiedCamera<double>> {
    static constexpr const char *NAME = "ucm";
};
template <>
struct CameraModelTraits<PinholeCamera<double>> {
    static constexpr const char *NAME = "pinhole";
};
template <>
struct CameraModelTraits<PinholeRadtan8Camera<double>> {
    static constexpr const char *NAME = "pinhole-radtan8";
};

} // namespace

void requireCameraModel(const CameraVariant &camera) {
    // A variant becomes valueless when replacing its model throws after the old one was destroyed.
    if (camera.valueless_by_exception()) throw std::bad_variant_access();
}

std::string cameraModelName(const CameraVariant &camera) {
    return visitCamera(
        [](const auto &model) { return std::string(CameraModelTraits<std::decay_t<decltype(model)>>::NAME); }, camera);
}

Eigen::VectorXd cameraParams(const CameraVariant &camera) {
    return visitCamera([](const auto &model) { return Eigen::VectorXd(model.getParam()); }, camera);
}

int cameraParamCount(const CameraVariant &camera) {
    return visitCamera([](const auto &model) { return std::decay_t<decltype(model)>::N; }, camera);
}

// An unknown name returns false and leaves camera untouched; a known one replaces the model
// together with its parameters.
bool cameraFromName(CameraVariant &camera, const std::string &name) {
    if (name == "pinhole") {
        camera = PinholeCamera<double>();
    } else if (name == "ucm") {
        camera = UnifiedCamera<double>();
    } else if (name == "kb18") {
        camera = KannalaBrandtCamera18<double>();
    } else if (name == "kb4") {
        camera = KannalaBrandtCamera4<double>();
    } else if (name == "ds") {
        camera = DoubleSphereCamera<double>();
    } else if (name == "eucm") {
        camera = ExtendedUnifiedCamera<double>();
    } else {
        return false;
    }
    return true;
}

void cameraProjectPoints(const CameraVariant &camera, const Eigen::Matrix4d &T, const Vector4dList &points,
                         Vector2dList &projections, std::vector<bool> &valid) {
    // Checked before the outputs are resized, so a valueless camera leaves them as they were.
    requireCameraModel(camera);
    // resize fills only new elements with zero, while assign resets every flag, so a reused list
    // may still hold old pixels where valid is false.
    projections.resize(points.size(), Eigen::Vector2d::Zero());
    valid.assign(points.size(), false);
    std::visit(
        [&](const auto &model) {
            for (std::size_t i = 0; i < points.size(); ++i) valid[i] = model.project(T * points[i], projections[i]);
        },
        camera);
}

bool cameraUnproject(const CameraVariant &camera, const Eigen::Vector2d &pixel, Eigen::Vector4d &ray) {
    return visitCamera([&](const auto &model) { return model.unproject(pixel, ray); }, camera);
}

void cameraUnproject(const CameraVariant &camera, const Eigen::Vector2d &pixel, Eigen::Vector4d &ray, bool &valid) {
    valid = cameraUnproject(camera, pixel, ray);
}

void cameraApplyInc(CameraVariant &camera, const Eigen::VectorXd &inc) {
    visitCamera([&](auto &model) { model.applyInc(inc); }, camera);
}

} // namespace calibcore
