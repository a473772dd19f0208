#include "tracker/records/optical_flow.h"

#include "parameters/parameters.h"
#include "tracker/detect/dynamic_threshold.h"
#include "tracker/flow/flow_refinement.h"
#include "tracker/records/image_pyramid.h"
#include "util/base/error.h"

#include <opencv2/video/tracking.hpp>

#include <cstdint>

namespace tracker {
namespace {

static_assert(sizeof(Feature::Point) == 2 * sizeof(float), "points are handed to OpenCV as two-float pixels");

// Views of point lists as OpenCV point matrices, sharing their storage.
cv::Mat pointMatrix(const std::vector<Feature::Point> &points) {
    return cv::Mat(static_cast<int>(points.size()), 1, CV_32FC2, const_cast<Feature::Point *>(points.data()));
}

class OpenCvOpticalFlow : public OpticalFlow {
public:
    explicit OpenCvOpticalFlow(const odometry::ParametersTracker &parameters)
        : parameters(parameters), ownParameters(parameters) {
        if (parameters.opticalFlowAdaptiveThreshold)
            minEigThreshold = DynamicThreshold::buildForOpticalFlow(parameters);
    }

    void track(const ImagePyramid &from, const ImagePyramid &to, const std::vector<Feature::Point> &points,
               std::vector<Feature::Point> &tracked, std::vector<int> &statuses, bool useInitialFlow,
               int maxIterations) override {
        const odometry::ParametersTracker *used = &parameters;
        if (maxIterations >= 1) {
            ownParameters.opticalFlowIterations = maxIterations;
            used = &ownParameters;
        }
        double eigThreshold = minEigThreshold ? double(minEigThreshold->value()) : used->opticalFlowMinEigThreshold;

        // Lucas-Kanade reads the derivatives of the image it tracks from only.
        const std::vector<cv::Mat> &fromLevels = from.withDerivatives();
        const std::vector<cv::Mat> &toLevels = to.levels();
        if (toLevels.empty() || fromLevels.empty()) util::throwError("Optical flow needs built image pyramids.");

        statuses.assign(points.size(), Feature::LOST);
        statusBuffer.assign(points.size(), 0);
        if (points.empty()) {
            tracked.clear();
            return;
        }
        // With an initial flow OpenCV reads one guess per point.
        if (useInitialFlow && tracked.size() != points.size())
            util::throwError("Optical flow got %zu initial positions for %zu points.", tracked.size(), points.size());

        tracked.resize(points.size());
        // OpenCV writes into the sized list through this header.
        cv::Mat trackedMatrix = pointMatrix(tracked);
        // What cv::calcOpticalFlowPyrLK does, on a solver kept between calls
        // (it builds one per call). No error output: nothing reads it, and
        // without it OpenCV skips a pass over each window; the positions and
        // statuses do not depend on it.
        int window = used->opticalFlowWindow;
        cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, used->opticalFlowIterations,
                                  used->opticalFlowEpsilon);
        solver->setWinSize(cv::Size(window, window));
        solver->setMaxLevel(used->opticalFlowLevels);
        solver->setTermCriteria(criteria);
        solver->setFlags(useInitialFlow ? cv::OPTFLOW_USE_INITIAL_FLOW : 0);
        solver->setMinEigThreshold(eigThreshold);
        solver->calc(fromLevels, toLevels, pointMatrix(points), trackedMatrix, statusBuffer, cv::noArray());
        // Where a point ends must not hinge on tiny changes of where its search started.
        if (used->opticalFlowSettleSteps > 0) {
            for (std::size_t i = 0; i < points.size(); ++i) {
                if (!statusBuffer[i]) continue;
                double eigenRatio = 1.0;
                refineFlow(fromLevels[0], fromLevels[1], toLevels[0], points[i], tracked[i], window,
                           used->opticalFlowSettleSteps, &eigenRatio);
                // An edge-like window's end point hinges on its start however many steps it takes.
                if (eigenRatio < used->opticalFlowMinEigenRatio) statusBuffer[i] = 0;
            }
        }

        const float width = static_cast<float>(toLevels[0].cols);
        const float height = static_cast<float>(toLevels[0].rows);
        std::size_t trackedCount = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            int status = statusBuffer[i] ? Feature::TRACKED : Feature::LOST;
            const Feature::Point &p = tracked[i];
            // Negated comparisons also send NaN positions outside.
            if (!(p.x >= 0.0f && p.x < width && p.y >= 0.0f && p.y < height)) status = Feature::OUTSIDE;
            statuses[i] = status;
            if (status == Feature::TRACKED) ++trackedCount;
        }
        if (minEigThreshold) minEigThreshold->update(float(trackedCount) / float(points.size()));
    }

private:
    cv::Ptr<cv::SparsePyrLKOpticalFlow> solver = cv::SparsePyrLKOpticalFlow::create();
    std::vector<std::uint8_t> statusBuffer;
    std::unique_ptr<DynamicThreshold> minEigThreshold;
    const odometry::ParametersTracker parameters;
    odometry::ParametersTracker ownParameters;
};

} // namespace

OpticalFlow::~OpticalFlow() = default;

std::unique_ptr<OpticalFlow> OpticalFlow::build(const odometry::ParametersTracker &parameters) {
    return std::make_unique<OpenCvOpticalFlow>(parameters);
}

} // namespace tracker
