#ifndef ORVANTA_TRACKER_FLOW_BILINEAR_SAMPLE_H
#define ORVANTA_TRACKER_FLOW_BILINEAR_SAMPLE_H

#include <opencv2/core.hpp>

#include <algorithm>

namespace tracker {

// Bilinear weights of a sub-pixel position, the image's edge pixels
// repeated outside it (as a continuous function of the position, so that a
// window reaching over the border moves smoothly too). The image must be at
// least 2 x 2 pixels.
struct BilinearSample {
    int x, y;
    float ax, ay;
};

inline BilinearSample bilinearSample(double x, double y, int cols, int rows) {
    BilinearSample out;
    const double cx = std::min(std::max(x, 0.0), double(cols - 1));
    const double cy = std::min(std::max(y, 0.0), double(rows - 1));
    out.x = std::min(int(cx), cols - 2);
    out.y = std::min(int(cy), rows - 2);
    out.ax = float(cx - out.x);
    out.ay = float(cy - out.y);
    return out;
}

// One channel of an interleaved image at a sample position.
template <class T>
float bilinearValue(const cv::Mat &image, const BilinearSample &s, int channel = 0, int channels = 1) {
    const T *row0 = image.ptr<T>(s.y) + s.x * channels + channel;
    const T *row1 = image.ptr<T>(s.y + 1) + s.x * channels + channel;
    const float top = float(row0[0]) + s.ax * (float(row0[channels]) - float(row0[0]));
    const float bottom = float(row1[0]) + s.ax * (float(row1[channels]) - float(row1[0]));
    return top + s.ay * (bottom - top);
}

} // namespace tracker

#endif
