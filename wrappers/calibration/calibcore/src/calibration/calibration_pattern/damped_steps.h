#ifndef ORVANTA_CALIBCORE_CALIBRATION_DAMPED_STEPS_H
#define ORVANTA_CALIBCORE_CALIBRATION_DAMPED_STEPS_H

// The damped Gauss-Newton loop of the tip fits: at each iteration the normal
// equations are damped more until a step lowers the cost, and less after one
// that does. The fits differ in their residuals, their priors and how they
// bound a step; they give those as callbacks. The first two parameters are
// the tip (px), whose moves say when the fit has settled.

#include <Eigen/Dense>

#include <algorithm>
#include <optional>

namespace calibcore {

struct DampedStepSettings {
    int iterations = 0;
    double settled = 0.0; // px of the tip's move
};

// Runs the loop from `parameters`, at `cost`, and leaves the parameters
// reached there. linearise(parameters, normal, gradient): the normal
// equations at the parameters, false to refuse the fit. tryAt(next): the
// cost at next, which it may bound in place, none where the model refuses
// it; accept(): takes what the last tryAt computed as the fit's current
// state. checked(iteration, parameters): false refuses the fit after an
// iteration. False where the fit was refused.
template <int N, typename Linearise, typename TryAt, typename Accept, typename Checked>
bool runDampedSteps(Eigen::Matrix<double, N, 1> &parameters, double cost, const DampedStepSettings &settings,
                    Linearise &&linearise, TryAt &&tryAt, Accept &&accept, Checked &&checked) {
    using Vector = Eigen::Matrix<double, N, 1>;
    using Matrix = Eigen::Matrix<double, N, N>;
    // Tries per iteration, each damped ten times more than the last: a fit
    // that finds no lower cost within them has settled.
    constexpr int ATTEMPTS = 8;
    double damping = 1e-3;
    for (int iteration = 0; iteration < settings.iterations; ++iteration) {
        Matrix normal;
        Vector gradient;
        if (!linearise(parameters, normal, gradient)) return false;
        bool improved = false, settled = false;
        for (int attempt = 0; attempt < ATTEMPTS && !improved; ++attempt) {
            Matrix damped = normal;
            damped.diagonal() *= 1.0 + damping;
            const Vector step = -damped.ldlt().solve(gradient);
            Vector next = parameters + step;
            const std::optional<double> tried = tryAt(next);
            if (tried && *tried < cost) {
                settled = step.template head<2>().norm() < settings.settled;
                parameters = next;
                cost = *tried;
                accept();
                damping = std::max(1e-6, damping / 10.0);
                improved = true;
            } else {
                damping *= 10.0;
            }
        }
        if (!checked(iteration, parameters)) return false;
        if (!improved || settled) break;
    }
    return true;
}

} // namespace calibcore

#endif
