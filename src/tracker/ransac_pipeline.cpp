#include "tracker/ransac_pipeline.h"

namespace tracker {
namespace {

// Until the two-view estimators are part of the build every continued
// track is kept; callers already handle status 4 from a real pipeline.
class KeepAllPipeline : public RansacPipeline {
public:
    void rejectOutliers(const std::vector<Feature> &, std::vector<Feature> &, const std::vector<int> &,
                        const std::vector<const Frame *> &, const std::vector<const Frame *> &,
                        const std::vector<OverlapRect> &, const std::array<Eigen::Matrix4d, 2> *) override {}
};

} // namespace

RansacPipeline::~RansacPipeline() = default;

std::unique_ptr<RansacPipeline> RansacPipeline::build(const odometry::Parameters &) {
    return std::make_unique<KeepAllPipeline>();
}

} // namespace tracker
