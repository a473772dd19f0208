/*
 * Wraps another session and forwards each call to it, running nearly all of them inside
 * util::translateErrors together with the name of the method. The wrapper keeps no state except
 * the owned inner session, and it neither checks nor changes arguments, so rules about order,
 * ranges and null are those of the inner session. Results come back through the same boundary. To
 * add a method, repeat the pattern and give the boundary the method's own name, because that text
 * is what ties an error to the call.
 */
#include "api/session/guarded_session.h"

#include "util/base/error_boundary.h"
#include "util/sensors/lidar_sample.h"

#include <nlohmann/json.hpp>

namespace api {

// Takes over the session. In the initializer the outer name is the member and the one inside
// std::move is the parameter, so the caller's pointer is empty afterwards. The pointer is not
// tested here, and the methods below dereference it, so it must not be null.
GuardedSession::GuardedSession(std::unique_ptr<InternalAPI> inner) : inner(std::move(inner)) {}

// Destroys the inner session through the unique_ptr. finish() is not called here, so a caller who
// wants it has to call it while the wrapper still exists.
GuardedSession::~GuardedSession() = default;

// The callback is handed on as given. Only its registration runs inside the boundary; when the
// inner session later invokes it, that call does not pass through this method.
void GuardedSession::setOutputCallback(const std::function<void(std::shared_ptr<const orvanta::VioOutput>)> &callback) {
    return util::translateErrors("setOutputCallback", [&] { return inner->setOutputCallback(callback); });
}

// The lambda captures by reference, here and in the methods that follow, which avoids copying
// arguments. It must therefore run before the method returns and must not be stored.
void GuardedSession::addAcc(double time, const orvanta::Vector3d &acceleration) {
    // The return of a void expression is deliberate in its effect: if the inner method began to
    // return a value and the boundary passed it on, this line would stop compiling instead of
    // dropping the value silently.
    return util::translateErrors("addAcc", [&] { return inner->addAcc(time, acceleration); });
}

void GuardedSession::addGyro(double time, const orvanta::Vector3d &angularVelocity) {
    return util::translateErrors("addGyro", [&] { return inner->addGyro(time, angularVelocity); });
}

// Pressure and temperature are both plain doubles, so swapping them would compile. The order has
// to be kept by eye.
void GuardedSession::addBarometer(double time, double pressure, double temperature) {
    return util::translateErrors("addBarometer", [&] { return inner->addBarometer(time, pressure, temperature); });
}

void GuardedSession::addMagnetometer(double time, const orvanta::Vector3d &field) {
    return util::translateErrors("addMagnetometer", [&] { return inner->addMagnetometer(time, field); });
}

void GuardedSession::addWorldMagneticField(double time, const orvanta::Vector3d &field) {
    return util::translateErrors("addWorldMagneticField", [&] { return inner->addWorldMagneticField(time, field); });
}

// Altitude is a float, unlike the time, and is passed on without widening, so it carries about
// seven significant decimal digits.
void GuardedSession::addAltitude(double time, float altitude) {
    return util::translateErrors("addAltitude", [&] { return inner->addAltitude(time, altitude); });
}

void GuardedSession::addHeading(double time, float heading) {
    return util::translateErrors("addHeading", [&] { return inner->addHeading(time, heading); });
}

// Position uncertainty is a full 3 by 3 matrix, while orientation uncertainty is a single number.
// Both are passed on as they are, with no test of their values here.
void GuardedSession::addGlobalPoseWgs(double time, const orvanta::WgsCoordinates &coordinates,
                                      const orvanta::Quaternion &orientation,
                                      const orvanta::Matrix3d &positionCovariance, double orientationVariance) {
    return util::translateErrors("addGlobalPoseWgs", [&] {
        return inner->addGlobalPoseWgs(time, coordinates, orientation, positionCovariance, orientationVariance);
    });
}

// Same as addGlobalPoseWgs but without orientation and its variance. It goes to its own inner
// method and not to the other one with filler values.
void GuardedSession::addGnss(double time, const orvanta::WgsCoordinates &coordinates,
                             const orvanta::Matrix3d &positionCovariance) {
    return util::translateErrors("addGnss", [&] { return inner->addGnss(time, coordinates, positionCovariance); });
}

// Has no separate time argument; whatever the inner session needs must be inside the pose
// structure.
void GuardedSession::addGlobalPose(const orvanta::InputGlobalPose &pose) {
    return util::translateErrors("addGlobalPose", [&] { return inner->addGlobalPose(pose); });
}

// The matches are passed by reference, an empty vector included. The camera index is not compared
// with the number of cameras here.
void GuardedSession::addFrameCameraRaysTo3D(double time, const std::vector<orvanta::CameraRayTo3DMatch> &matches,
                                            int cameraIndex) {
    return util::translateErrors("addFrameCameraRaysTo3D",
                                 [&] { return inner->addFrameCameraRaysTo3D(time, matches, cameraIndex); });
}

// Counterpart of addFrameCameraRaysTo3D for matches given in WGS coordinates. The match types
// differ, so the compiler catches a mix-up of the two.
void GuardedSession::addFrameCameraRaysToWgs(double time, const std::vector<orvanta::CameraRayToWgsMatch> &matches,
                                             int cameraIndex) {
    return util::translateErrors("addFrameCameraRaysToWgs",
                                 [&] { return inner->addFrameCameraRaysToWgs(time, matches, cameraIndex); });
}

void GuardedSession::addTrigger(double time, int tag) {
    return util::translateErrors("addTrigger", [&] { return inner->addTrigger(time, tag); });
}

// The order differs from addGlobalPoseWgs in that the time is not a separate argument here, only
// the pose and its uncertainties.
void GuardedSession::addAbsolutePose(const orvanta::Pose &pose, const orvanta::Matrix3d &positionCovariance,
                                     double orientationVariance) {
    return util::translateErrors("addAbsolutePose",
                                 [&] { return inner->addAbsolutePose(pose, positionCovariance, orientationVariance); });
}

void GuardedSession::addVelocity(double time, const orvanta::Vector3d &velocity, const orvanta::Matrix3d &covariance) {
    return util::translateErrors("addVelocity", [&] { return inner->addVelocity(time, velocity, covariance); });
}

// Takes a single variance, as speed is one number, whereas addVelocity takes a matrix for its
// three components.
void GuardedSession::addSpeed(double time, double speed, double variance) {
    return util::translateErrors("addSpeed", [&] { return inner->addSpeed(time, speed, variance); });
}

void GuardedSession::visualization(const std::string &type) {
    return util::translateErrors("visualization", [&] { return inner->visualization(type); });
}

void GuardedSession::addLidar(const util::LidarSample &sample) {
    return util::translateErrors("addLidar", [&] { return inner->addLidar(sample); });
}

// The raw pointer goes straight through. The wrapper neither keeps nor deletes it, so its lifetime
// is a matter between the caller and the inner session.
void GuardedSession::connectDebugAPI(odometry::DebugAPI *debugApi) {
    return util::translateErrors("connectDebugAPI", [&] { return inner->connectDebugAPI(debugApi); });
}

// The one forwarding method that does not use translateErrors: it reads the count directly from
// the inner session, so no method name is attached here.
std::uint64_t GuardedSession::droppedOutputCount() const { return inner->droppedOutputCount(); }

bool GuardedSession::hasOutput() {
    return util::translateErrors("hasOutput", [&] { return inner->hasOutput(); });
}

// The value returned by the lambda travels back through the boundary, so the caller shares
// ownership of the output and can hold it independently of this wrapper.
std::shared_ptr<const orvanta::VioOutput> GuardedSession::getOutput() {
    return util::translateErrors("getOutput", [&] { return inner->getOutput(); });
}

// This method takes no lock around the inner call. If that call blocks, the wrapper itself does
// not stop another thread from reaching endOutputWaits(); what is allowed at the same time is
// decided by the inner session.
std::shared_ptr<const orvanta::VioOutput> GuardedSession::waitForOutput() {
    return util::translateErrors("waitForOutput", [&] { return inner->waitForOutput(); });
}

// Written as a statement without return, here and in endOutputWaits(), so a value coming from the
// inner method would be ignored.
void GuardedSession::finish() {
    util::translateErrors("finish", [&] { inner->finish(); });
}

void GuardedSession::endOutputWaits() {
    util::translateErrors("endOutputWaits", [&] { inner->endOutputWaits(); });
}

// The text is handed over unparsed, so if the inner session finds it malformed and throws, the
// error arises inside this boundary.
void GuardedSession::recordJsonString(const std::string &json) {
    return util::translateErrors("recordJsonString", [&] { return inner->recordJsonString(json); });
}

// The pointers to parameters and bitmaps are passed on without a null test. The argument called
// unused is also forwarded with the caller's value, so the inner session still sees it.
void GuardedSession::recordFramesWithParameters(double time, double secondTime, const CameraParameters *firstParameters,
                                                const CameraParameters *secondParameters, int frameNumber, int unused,
                                                const util::Bitmap *firstBitmap, const util::Bitmap *secondBitmap) {
    return util::translateErrors("recordFramesWithParameters", [&] {
        return inner->recordFramesWithParameters(time, secondTime, firstParameters, secondParameters, frameNumber,
                                                 unused, firstBitmap, secondBitmap);
    });
}

// Variant of recordFramesWithParameters that describes each camera by a focal length passed by
// value, so these two cannot be absent in the way a pointer can.
void GuardedSession::recordFramesWithFocalLengths(double time, double secondTime, double firstFocalLength,
                                                  double secondFocalLength, int frameNumber, int unused,
                                                  const util::Bitmap *firstBitmap, const util::Bitmap *secondBitmap) {
    return util::translateErrors("recordFramesWithFocalLengths", [&] {
        return inner->recordFramesWithFocalLengths(time, secondTime, firstFocalLength, secondFocalLength, frameNumber,
                                                   unused, firstBitmap, secondBitmap);
    });
}

// Takes a value that is already parsed, so parsing errors belong to the caller here, unlike with
// recordJsonString.
void GuardedSession::recordJson(const nlohmann::json &json) {
    return util::translateErrors("recordJson", [&] { return inner->recordJson(json); });
}

void GuardedSession::setFrameSetCallback(const FrameSetCallback &callback) {
    return util::translateErrors("setFrameSetCallback", [&] { return inner->setFrameSetCallback(callback); });
}

void GuardedSession::setVisualizationEnabled(bool enabled) {
    return util::translateErrors("setVisualizationEnabled", [&] { return inner->setVisualizationEnabled(enabled); });
}

// The feature array and its count are passed separately and not compared here. When the inner
// session is InternalAPIImplementation, its checks on frame number, size, features and image run
// inside this lambda.
void GuardedSession::addMonoFeatureFrame(double time, int width, int height, const orvanta::MonocularFeature *features,
                                         std::size_t count, const std::uint8_t *data, orvanta::ColorFormat format,
                                         int frameNumber) {
    return util::translateErrors("addMonoFeatureFrame", [&] {
        return inner->addMonoFeatureFrame(time, width, height, features, count, data, format, frameNumber);
    });
}

void GuardedSession::addMonoFeatures(double time, int width, int height, const orvanta::MonocularFeature *features,
                                     std::size_t count, int frameNumber) {
    return util::translateErrors(
        "addMonoFeatures", [&] { return inner->addMonoFeatures(time, width, height, features, count, frameNumber); });
}

void GuardedSession::addMonoFrame(double time, int width, int height, const std::uint8_t *data,
                                  orvanta::ColorFormat format, int frameNumber) {
    return util::translateErrors("addMonoFrame",
                                 [&] { return inner->addMonoFrame(time, width, height, data, format, frameNumber); });
}

// InternalAPIImplementation throws from this call when useStereo is off, and that error leaves
// through this boundary.
void GuardedSession::addStereoFeatureFrames(double time, int width, int height, const orvanta::StereoFeature *features,
                                            std::size_t count, const std::uint8_t *leftData,
                                            const std::uint8_t *rightData, orvanta::ColorFormat format,
                                            int frameNumber) {
    return util::translateErrors("addStereoFeatureFrames", [&] {
        return inner->addStereoFeatureFrames(time, width, height, features, count, leftData, rightData, format,
                                             frameNumber);
    });
}

// The inner method may go on to its own addStereoFeatureFrames. That inner step does not come back
// through this wrapper, so the boundary is entered once, under this name.
void GuardedSession::addStereoFeatures(double time, int width, int height, const orvanta::StereoFeature *features,
                                       std::size_t count, int frameNumber) {
    return util::translateErrors("addStereoFeatures", [&] {
        return inner->addStereoFeatures(time, width, height, features, count, frameNumber);
    });
}

void GuardedSession::addStereoFrame(double time, int width, int height, const std::uint8_t *leftData,
                                    const std::uint8_t *rightData, orvanta::ColorFormat format, int frameNumber) {
    return util::translateErrors("addStereoFrame", [&] {
        return inner->addStereoFrame(time, width, height, leftData, rightData, format, frameNumber);
    });
}

// The depth scale stands near the end here, after the image format, whereas
// addFeaturesWithUnalignedDepth has it directly after the depth format. The three byte pointers
// share one type, so the compiler cannot notice if they are swapped.
void GuardedSession::addFeaturesWithAlignedDepth(double time, int width, int height,
                                                 const orvanta::MonocularFeature *features, std::size_t count,
                                                 const std::uint8_t *depthData, orvanta::ColorFormat depthFormat,
                                                 const std::uint8_t *imageData, const std::uint8_t *secondImageData,
                                                 orvanta::ColorFormat imageFormat, double depthScale, int frameNumber) {
    return util::translateErrors("addFeaturesWithAlignedDepth", [&] {
        return inner->addFeaturesWithAlignedDepth(time, width, height, features, count, depthData, depthFormat,
                                                  imageData, secondImageData, imageFormat, depthScale, frameNumber);
    });
}

// Has two pairs of sizes, first for the features and the image, then for the depth. All four are
// ints, so their order matters and is not verified by the compiler.
void GuardedSession::addFeaturesWithUnalignedDepth(double time, int width, int height,
                                                   const orvanta::MonocularFeature *features, std::size_t count,
                                                   int depthWidth, int depthHeight, const std::uint8_t *depthData,
                                                   orvanta::ColorFormat depthFormat, double depthScale,
                                                   const std::uint8_t *imageData, orvanta::ColorFormat imageFormat,
                                                   int frameNumber) {
    return util::translateErrors("addFeaturesWithUnalignedDepth", [&] {
        return inner->addFeaturesWithUnalignedDepth(time, width, height, features, count, depthWidth, depthHeight,
                                                    depthData, depthFormat, depthScale, imageData, imageFormat,
                                                    frameNumber);
    });
}

// Colour comes before depth in the sizes, the pointers and the formats alike. Keeping that order
// matters because both sides have the same types.
void GuardedSession::addAlignedRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
                                         const std::uint8_t *colorData, const std::uint8_t *depthData,
                                         orvanta::ColorFormat colorFormat, orvanta::ColorFormat depthFormat,
                                         double depthScale, int frameNumber) {
    return util::translateErrors("addAlignedRGBDFrame", [&] {
        return inner->addAlignedRGBDFrame(time, colorWidth, colorHeight, depthWidth, depthHeight, colorData, depthData,
                                          colorFormat, depthFormat, depthScale, frameNumber);
    });
}

void GuardedSession::addRGBDFrame(double time, int width, int height, const std::uint8_t *colorData,
                                  const std::uint8_t *depthData, orvanta::ColorFormat colorFormat,
                                  orvanta::ColorFormat depthFormat, double depthScale, int frameNumber) {
    return util::translateErrors("addRGBDFrame", [&] {
        return inner->addRGBDFrame(time, width, height, colorData, depthData, colorFormat, depthFormat, depthScale,
                                   frameNumber);
    });
}

// Same parameter list as addAlignedRGBDFrame, so calling the wrong inner method would compile; the
// difference shows only in how the depth is related to the colour camera.
void GuardedSession::addUnalignedRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth,
                                           int depthHeight, const std::uint8_t *colorData,
                                           const std::uint8_t *depthData, orvanta::ColorFormat colorFormat,
                                           orvanta::ColorFormat depthFormat, double depthScale, int frameNumber) {
    return util::translateErrors("addUnalignedRGBDFrame", [&] {
        return inner->addUnalignedRGBDFrame(time, colorWidth, colorHeight, depthWidth, depthHeight, colorData,
                                            depthData, colorFormat, depthFormat, depthScale, frameNumber);
    });
}

// The pointer is forwarded without being dereferenced here, so a null frame set is left to the
// inner session.
void GuardedSession::addFrameSet(const orvanta::InputFrameSet *frameSet) {
    return util::translateErrors("addFrameSet", [&] { return inner->addFrameSet(frameSet); });
}

// The camera parameters come by reference, so unlike in recordFramesWithParameters they cannot be
// left out.
void GuardedSession::addMonoFrameWithParameters(double time, const CameraParameters &cameraParameters, int width,
                                                int height, const std::uint8_t *data, orvanta::ColorFormat format,
                                                int frameNumber) {
    return util::translateErrors("addMonoFrameWithParameters", [&] {
        return inner->addMonoFrameWithParameters(time, cameraParameters, width, height, data, format, frameNumber);
    });
}

// The reference is not const, so the inner session is able to modify the caller's frame set, and
// the wrapper makes no copy to prevent that.
void GuardedSession::addTrackerFrameSet(tracker::FrameSet &frameSet) {
    return util::translateErrors("addTrackerFrameSet", [&] { return inner->addTrackerFrameSet(frameSet); });
}

} // namespace api
