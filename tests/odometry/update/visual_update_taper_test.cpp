#include "odometry/update/visual_update_implementation.h"

#include "forwarding_filter.h"
#include "visual_update_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using update_test::VisualUpdateScene;

// Every filter update of the visual update, its Jacobian widened to the
// state with zero columns.
class UpdateRecorder : public update_test::ForwardingFilter {
public:
    using ForwardingFilter::ForwardingFilter;

    struct Update {
        Eigen::MatrixXd H;
        Eigen::VectorXd h, z;
        double sigma;
    };

    void measurementUpdate(const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::VectorXd> &h,
                           const Eigen::Ref<const Eigen::VectorXd> &z, double sigma) override {
        record(H, h, z, sigma);
        inner->measurementUpdate(H, h, z, sigma);
    }
    void factoredMeasurementUpdate(const odometry::EKFJacobianFactors &factors,
                                   const Eigen::Ref<const Eigen::MatrixXd> &H,
                                   const Eigen::Ref<const Eigen::VectorXd> &h,
                                   const Eigen::Ref<const Eigen::VectorXd> &z, double sigma) override {
        record(H, h, z, sigma);
        inner->factoredMeasurementUpdate(factors, H, h, z, sigma);
    }

    std::vector<Update> updates;

private:
    void record(const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::VectorXd> &h,
                const Eigen::Ref<const Eigen::VectorXd> &z, double sigma) {
        Update u{Eigen::MatrixXd::Zero(H.rows(), inner->stateSize()), h, z, sigma};
        u.H.leftCols(H.cols()) = H;
        updates.push_back(u);
    }
};

// One frame of the exact static scene (zero residuals, so no update moves
// the state and every track's rows are the same whatever came before).
std::vector<UpdateRecorder::Update> frameUpdates(int cap, int taper, bool stacked) {
    VisualUpdateScene s(30);
    s.parameters.core.visualUpdateMaxTracks = 0;
    s.parameters.core.visualUpdateMaxAccepted = cap;
    s.parameters.core.visualUpdateAcceptedTaper = taper;
    s.parameters.core.visualUpdateAlwaysBatched = stacked;
    s.parameters.core.visualUpdateBatchFactor = 100.0; // one batch for the frame
    s.start();
    auto recorder = std::make_unique<UpdateRecorder>(std::move(s.ekf));
    UpdateRecorder *watched = recorder.get();
    s.ekf = std::move(recorder);
    s.visualUpdate->update(*s.ekf, *s.store, s.frameInput(true, false), s.used, s.result, nullptr);
    return watched->updates;
}

// The scale s with rows = s x the track's rows (H, h and z alike), or -1.
// The tracks' rows come from a run without a cap, where each track was
// linearized after all the updates before it, so they agree to the state's
// micro-movements.
double scaleOf(const UpdateRecorder::Update &all, Eigen::Index first, const UpdateRecorder::Update &track) {
    const Eigen::Index n = track.H.rows();
    if (first + n > all.H.rows()) return -1.0;
    const auto block = all.H.middleRows(first, n);
    const double s = (block.array() * track.H.array()).sum() / track.H.squaredNorm();
    const bool same = (block - s * track.H).norm() <= 1e-4 * track.H.norm() &&
                      (all.h.segment(first, n) - s * track.h).norm() <= 1e-4 * (1.0 + track.h.norm()) &&
                      (all.z.segment(first, n) - s * track.z).norm() <= 1e-4 * (1.0 + track.z.norm());
    return same && s > 1e-6 ? s : -1.0;
}

// Tracks before the cap enter whole, those past it with rows scaled by the
// square root of a weight that falls with their rank, in one update at the
// frame's end (with the batch's rows when stacking); the tracks past the
// taper not at all.
TEST(VisualUpdateTaper, TracksAboutTheCapEnterWithTheSquareRootOfTheirWeight) {
    const int cap = 5, taper = 4;
    const std::vector<UpdateRecorder::Update> single = frameUpdates(0, 0, false);
    ASSERT_GT(single.size(), std::size_t(cap + taper + 2));
    for (const bool stacked : {false, true}) {
        const std::vector<UpdateRecorder::Update> updates = frameUpdates(cap, taper, stacked);
        ASSERT_EQ(updates.size(), stacked ? 1u : std::size_t(cap - 2 + 1)) << stacked;
        const UpdateRecorder::Update &last = updates.back();
        std::vector<double> scale(std::size_t(cap + taper), 0.0);
        Eigen::Index row = 0;
        // Held tracks first, in acceptance order; one of weight 0 adds no rows.
        for (int k = cap - 2; k < cap + taper; ++k) {
            const double s = scaleOf(last, row, single[std::size_t(k)]);
            if (s < 0) continue;
            scale[std::size_t(k)] = s;
            row += single[std::size_t(k)].H.rows();
        }
        for (int k = 0; k < cap - 2; ++k) {
            if (stacked) {
                scale[std::size_t(k)] = scaleOf(last, row, single[std::size_t(k)]);
                row += single[std::size_t(k)].H.rows();
            } else {
                scale[std::size_t(k)] = scaleOf(updates[std::size_t(k)], 0, single[std::size_t(k)]);
                EXPECT_EQ(updates[std::size_t(k)].sigma, single[std::size_t(k)].sigma);
            }
        }
        EXPECT_EQ(row, last.H.rows()) << stacked;
        EXPECT_EQ(last.sigma, single[0].sigma);
        for (int k = 0; k < cap + taper; ++k) {
            const double rank = k;
            const double weight = k < cap ? 1.0 : (cap + taper - 1 - rank) / taper;
            EXPECT_NEAR(scale[std::size_t(k)] * scale[std::size_t(k)], weight, 0.03) << stacked << " track " << k;
        }
    }
}

} // namespace
