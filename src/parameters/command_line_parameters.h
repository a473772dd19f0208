#ifndef ORVANTA_PARAMETERS_COMMAND_LINE_PARAMETERS_H
#define ORVANTA_PARAMETERS_COMMAND_LINE_PARAMETERS_H

// Settings of the command-line tool, and the container through which every
// session and replay is configured: the engine parameters, the tool's own
// options and (once the calibration is read) the cameras.
//
// Sources, later ones overriding earlier ones: defaults; "../data/cmd.json"
// relative to the working folder (tool options only); the argument list given
// to the constructor; then, driven by the caller, configuration text,
// calibration and further argument lists.

#include "calibration/camera_calibration.h"
#include "parameters/parameters.h"

#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

class ParameterParser;

// Thrown when an argument list asks for -h or -help. Its text is the help
// listing. Only the command-line tool's own main should print it and exit
// with status 0; library entry points (sessions, replays) pass it on as an
// error, so a stray -h never ends the host process.
class CommandLineHelpRequested : public std::runtime_error {
public:
    explicit CommandLineHelpRequested(const std::string &helpText) : std::runtime_error(helpText) {}
};

struct CommandLineParameters {
    // One field per row of commandLineFlags (parameters/command_line_flags.h),
    // in the same order. Choice fields hold the number of the chosen name.
    struct Options {
        std::string inputPath;
        std::string outputPath;
        std::string outputType;
        bool recordingOnly = false;
        std::string recordingPath;
        std::string parametersPath;
        std::string calibrationPath;
        float replaySpeed = -1;
        bool openvx = false;
        bool openCvFrontend = false;
        std::int32_t keyframeBitmapFilter = 1;
        std::int32_t logLevel = 1;
        bool stepMode = false;
        std::vector<std::int32_t> targetFrameWidthUpsample = {-1};
        std::int32_t maxFrames = -1;
        double runUntilSeconds = -1;
        float depthScaleCorrection = 1.0f;
        std::int32_t displayOpticalFlow = 0; // NONE, FIRST_VIEW, SECOND_VIEW, ALL
        std::int32_t displayStereoEpipolarCurves = 0; // NONE, TRACKED, DETECTED, ALL
        bool displayFeatureDetectionMask = false;
        std::string cpuAffinityMain;
        std::string comment;
        double recordingInitSeconds = -1;
        bool recordingInitUseVelocity = true;
        bool recordingInitUseOrientation = true;
        std::string poseOffset;
        float headingOffset = 0;
        std::string velocityOffset;
        bool demo = false;
        bool hideDetails = false;
        bool demoCircling = false;
        std::string enabledTracks;
        float frameSize = 0.2f;
        std::int32_t theme = 0;
        double guiJumpFilterAlpha = 0.1;
        bool full3dAlign = false;
        std::int32_t windowWidth = -1;
        std::int32_t windowHeight = -1;
        std::int32_t vistraAerialMapZoom = 17;
        float vistraAerialMapRadius = 3000;
        float vistraAerialMapAltitudeOffset = 0;
        bool antiAliasing = false;
        bool visualizeLocalMapTracking = false;
        bool visualizeOrbTriangulation = false;
        bool visualizeReRecognition = false;
        bool visualizeReprojectionSearch = false;
        bool visualizeOrbPyramid = false;
        bool visualizeOrbs = false;
        bool visualizeAprilTag = false;
        std::int32_t mode = 0; // BUNDLE_ADJUSTMENT, POSE_GRAPH, MAP_OPTIMIZATION
        std::int32_t iters = 1;
        float rotationSigma = 0;
        float translationSigma = 0;
        float pointSigma = 0;
        float intrinsicSigma = 0;
        std::int32_t randomSeed = 0;
    };

    odometry::Parameters parameters;
    Options options;
    // One per camera of calibration.json, in file order; empty until read.
    std::vector<api::CameraCalibration> cameras;

    // Defaults, then "../data/cmd.json" when it can be opened (any key that is
    // not a tool option fails), then the arguments (the first one is the
    // program name; none at all when the count is 0).
    explicit CommandLineParameters(int argumentCount = 0, const char *const *arguments = nullptr,
                                   bool applyEngineParameters = true);

    // Applies -key=value arguments to the engine parameters (or, when
    // applyEngineParameters is false, only converts them on a scratch record)
    // and to the tool options, then rejects unused keys. -h or -help throws
    // CommandLineHelpRequested after every value has been converted.
    void parseCommandLine(int argumentCount, const char *const *arguments, bool applyEngineParameters);

    // Sets the tool options whose key or short form the input holds.
    void setFromParser(ParameterParser &parser);

    // Reads calibration JSON into the cameras and the record's header; part of
    // the calibration reader.
    void readCalibration(std::istream &calibration);

    // "Supported arguments", one line per flag, and the pointer to the engine
    // parameters.
    static std::string helpText();
};

#endif
