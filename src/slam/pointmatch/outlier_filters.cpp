/*
 * Decides which matched pairs take part in the minimisation. OutlierFilters::compute starts with 0
 * for unmatched pairs and 1 for the others, then multiplies in the weights of each filter. The two
 * filters here answer with 0 or 1 only, so either can veto a pair and neither can bring one back.
 */
#include "slam/pointmatch/matching.h"

#include "util/base/error.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace slam {
namespace pointmatch {
namespace {

class TrimmedDistOutlierFilter : public OutlierFilter {
public:
    explicit TrimmedDistOutlierFilter(float ratio) : ratio_(ratio) {}

    OutlierWeights compute(const DataPoints &, const DataPoints &, const Matches &matches) override {
        const Eigen::Index n = matches.squaredDistances.size();
        OutlierWeights weights = OutlierWeights::Zero(n);
        if (n == 0) return weights;
        // A copy, because nth_element reorders its input while the matches must stay aligned with
        // their ids.
        std::vector<float> sorted(matches.squaredDistances.data(), matches.squaredDistances.data() + n);
        // The tolerance keeps 0.3 of 10 pairs at 3 although 0.3f is slightly more.
        const auto keep =
            static_cast<std::size_t>(std::ceil(static_cast<double>(ratio_) * static_cast<double>(n) - 1e-4));
        // Clamped to 1..n, then made zero-based: ten pairs at ratio 0.85 give ceil(8.4999) = 9 and
        // index 8. However small the ratio, the closest pair sets the limit.
        const std::size_t limitIndex = std::min<std::size_t>(std::max<std::size_t>(keep, 1), sorted.size()) - 1;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(limitIndex), sorted.end());
        const float limit = sorted[limitIndex];
        for (Eigen::Index i = 0; i < n; ++i) {
            // The id test is needed because the limit is itself infinite when fewer than `keep`
            // pairs are matched, and infinity <= infinity holds. Pairs tied at the limit are all
            // kept, so more than `keep` may remain.
            weights(i) = matches.ids(i) != Matches::INVALID_ID && matches.squaredDistances(i) <= limit ? 1.0f : 0.0f;
        }
        return weights;
    }

private:
    const float ratio_;
};

class SurfaceNormalOutlierFilter : public OutlierFilter {
public:
    // The cosine falls as the angle grows from 0 to pi, so comparing cosines spares an acos for
    // each pair. The default of 1.57 gives a bound of about 0.0008, just under a right angle.
    explicit SurfaceNormalOutlierFilter(float maxAngle) : minCosine_(std::cos(maxAngle)) {}

    OutlierWeights compute(const DataPoints &reading, const DataPoints &reference, const Matches &matches) override {
        if (!reading.hasDescriptor("normals") || !reference.hasDescriptor("normals")) {
            util::throwError("SurfaceNormalOutlierFilter: both clouds need normals");
        }
        const auto readingNormals = reading.descriptorView("normals");
        const auto referenceNormals = reference.descriptorView("normals");
        const Eigen::Index n = matches.ids.size();
        OutlierWeights weights = OutlierWeights::Zero(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            if (matches.ids(i) == Matches::INVALID_ID) continue;
            const Eigen::Vector3f a = readingNormals.col(i);
            // The id is a column of the reference, so this must be the cloud the matches were made
            // against.
            const Eigen::Vector3f b = referenceNormals.col(matches.ids(i));
            // Scaling the bound by both lengths replaces normalising. A zero normal, as left by
            // too few neighbours, drops the pair.
            const float norms = a.norm() * b.norm();
            // Normals are oriented towards their observer: opposite faces differ.
            if (norms > 0.0f && a.dot(b) >= minCosine_ * norms) weights(i) = 1.0f;
        }
        return weights;
    }

private:
    const float minCosine_;
};

} // namespace

std::unique_ptr<OutlierFilter> makeOutlierFilter(const std::string &name, const ModuleParameters &parameters) {
    ParameterReader reader(name, parameters);
    if (name == "TrimmedDistOutlierFilter") {
        const float ratio = reader.readFloat("ratio", 0.85f);
        reader.finish();
        if (!(ratio > 0.0f && ratio <= 1.0f)) {
            util::throwError("TrimmedDistOutlierFilter: ratio must be in (0, 1], got %g", static_cast<double>(ratio));
        }
        return std::make_unique<TrimmedDistOutlierFilter>(ratio);
    }
    if (name == "SurfaceNormalOutlierFilter") {
        const float maxAngle = reader.readFloat("maxAngle", 1.57f);
        reader.finish();
        return std::make_unique<SurfaceNormalOutlierFilter>(maxAngle);
    }
    util::throwError("unknown outlier filter: %s", name.c_str());
}

OutlierWeights OutlierFilters::compute(const DataPoints &reading, const DataPoints &reference,
                                       const Matches &matches) const {
    OutlierWeights weights(matches.ids.size());
    for (Eigen::Index i = 0; i < weights.size(); ++i) weights(i) = matches.ids(i) == Matches::INVALID_ID ? 0.0f : 1.0f;
    // Each filter sees all the matches, not what earlier filters left, so a trim ratio still
    // counts pairs that another filter dropped.
    for (const auto &filter : filters_) weights = weights.cwiseProduct(filter->compute(reading, reference, matches));
    return weights;
}

} // namespace pointmatch
} // namespace slam
