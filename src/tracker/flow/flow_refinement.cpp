#include "tracker/flow/flow_refinement.h"

#include "tracker/flow/bilinear_sample.h"

#include <algorithm>
#include <cmath>

namespace tracker {

bool refineFlow(const cv::Mat &fromImage, const cv::Mat &fromDerivatives, const cv::Mat &toImage,
                const Feature::Point &from, Feature::Point &to, int window, int steps, double *eigenRatio) {
    constexpr int MAX_WINDOW = 63;
    // Of the gradient matrix's trace: a corner's least eigenvalue is a good
    // part of it, so there a step still takes out most of the offset.
    constexpr double DAMPING = 0.02;
    if (eigenRatio) *eigenRatio = 1.0;
    if (window < 3 || window > MAX_WINDOW || steps <= 0) return false;
    if (fromImage.cols < 2 || fromImage.rows < 2 || toImage.cols < 2 || toImage.rows < 2) return false;
    const auto inside = [](const Feature::Point &p, const cv::Mat &image) {
        return p.x >= 0.0f && p.y >= 0.0f && p.x <= float(image.cols - 1) && p.y <= float(image.rows - 1);
    };
    if (!inside(from, fromImage) || !inside(to, toImage)) return false;
    const double half = (window - 1) * 0.5;
    // Scharr derivatives are 32 times the gradient per pixel.
    constexpr float DERIVATIVE_SCALE = 1.0f / 32.0f;
    float templateValues[MAX_WINDOW * MAX_WINDOW], gx[MAX_WINDOW * MAX_WINDOW], gy[MAX_WINDOW * MAX_WINDOW];
    double a11 = 0.0, a12 = 0.0, a22 = 0.0;
    for (int j = 0, k = 0; j < window; ++j) {
        for (int i = 0; i < window; ++i, ++k) {
            const BilinearSample s =
                bilinearSample(from.x - half + i, from.y - half + j, fromImage.cols, fromImage.rows);
            templateValues[k] = bilinearValue<unsigned char>(fromImage, s, 0, 1);
            gx[k] = bilinearValue<short>(fromDerivatives, s, 0, 2) * DERIVATIVE_SCALE;
            gy[k] = bilinearValue<short>(fromDerivatives, s, 1, 2) * DERIVATIVE_SCALE;
            a11 += double(gx[k]) * gx[k];
            a12 += double(gx[k]) * gy[k];
            a22 += double(gy[k]) * gy[k];
        }
    }
    const double determinant = a11 * a22 - a12 * a12;
    if (eigenRatio) {
        const double mean = 0.5 * (a11 + a22);
        const double spread = std::sqrt(std::max(0.0, mean * mean - determinant));
        *eigenRatio = mean + spread > 0.0 ? std::max(0.0, mean - spread) / (mean + spread) : 0.0;
    }
    if (!(determinant > 1e-9 * (a11 + a22) * (a11 + a22))) return false;

    // Damped steps: in the window's weak direction an undamped step divides
    // the residual by a tiny eigenvalue, so ten of them slide a point along an
    // edge by pixels, off where it is, and move two nearly equal starts
    // several times further apart. The damping bounds that gain; where the
    // window pins the point down the steps still contract the start fast.
    const double damping = DAMPING * (a11 + a22);
    const double d11 = a11 + damping, d22 = a22 + damping;
    const double dampedDeterminant = d11 * d22 - a12 * a12;
    double x = to.x, y = to.y;
    for (int step = 0; step < steps; ++step) {
        double b1 = 0.0, b2 = 0.0;
        for (int j = 0, k = 0; j < window; ++j) {
            for (int i = 0; i < window; ++i, ++k) {
                const BilinearSample s = bilinearSample(x - half + i, y - half + j, toImage.cols, toImage.rows);
                const double residual = double(bilinearValue<unsigned char>(toImage, s, 0, 1)) - templateValues[k];
                b1 += residual * gx[k];
                b2 += residual * gy[k];
            }
        }
        x -= (d22 * b1 - a12 * b2) / dampedDeterminant;
        y -= (d11 * b2 - a12 * b1) / dampedDeterminant;
        if (!(x >= 0.0 && y >= 0.0 && x <= toImage.cols - 1 && y <= toImage.rows - 1)) return false;
    }
    to = {float(x), float(y)};
    return true;
}

} // namespace tracker
