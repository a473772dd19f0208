#ifndef ORVANTA_TESTS_TRACKER_SYNTHETIC_IMAGES_H
#define ORVANTA_TESTS_TRACKER_SYNTHETIC_IMAGES_H

// Textured test images with known geometry, rendered analytically so that a
// shifted copy moves by exactly the given sub-pixel amount.

#include "support/test_frame.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <random>
#include <vector>

namespace test {

struct Blob {
    double x, y, sigma, amplitude;
};

inline std::vector<Blob> randomBlobs(int width, int height, int count, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> x(-10.0, width + 10.0), y(-10.0, height + 10.0), sigma(2.5, 6.0),
        amplitude(-90.0, 90.0);
    std::vector<Blob> blobs;
    for (int i = 0; i < count; ++i) blobs.push_back({x(engine), y(engine), sigma(engine), amplitude(engine)});
    return blobs;
}

// Grey image of Gaussian blobs on mid grey, every blob moved by (dx, dy).
inline cv::Mat renderBlobs(int width, int height, const std::vector<Blob> &blobs, double dx = 0.0, double dy = 0.0) {
    cv::Mat sum(height, width, CV_64F, cv::Scalar(128.0));
    for (const Blob &blob : blobs) {
        double cx = blob.x + dx, cy = blob.y + dy;
        int reach = static_cast<int>(std::ceil(4.0 * blob.sigma));
        int x0 = std::max(0, int(cx) - reach), x1 = std::min(width - 1, int(cx) + reach);
        int y0 = std::max(0, int(cy) - reach), y1 = std::min(height - 1, int(cy) + reach);
        double k = -0.5 / (blob.sigma * blob.sigma);
        for (int y = y0; y <= y1; ++y) {
            double *row = sum.ptr<double>(y);
            for (int x = x0; x <= x1; ++x) {
                double ex = x - cx, ey = y - cy;
                row[x] += blob.amplitude * std::exp(k * (ex * ex + ey * ey));
            }
        }
    }
    cv::Mat image;
    sum.convertTo(image, CV_8U);
    return image;
}

inline cv::Mat texturedImage(int width, int height, unsigned seed = 1, double dx = 0.0, double dy = 0.0) {
    return renderBlobs(width, height, randomBlobs(width, height, width * height / 300, seed), dx, dy);
}

// Texture everywhere, so that any point can be tracked.
inline cv::Mat denseTexture(int width, int height, unsigned seed = 1, double dx = 0.0, double dy = 0.0) {
    return renderBlobs(width, height, randomBlobs(width, height, width * height / 40, seed), dx, dy);
}

// Checkerboard of `square`-pixel squares whose corners sit at
// (originX + i * square, originY + j * square), anti-aliased by 16 x 16
// supersampling so that sub-pixel origins show in the pixels.
inline cv::Mat checkerboard(int width, int height, int square, double originX, double originY) {
    cv::Mat image(height, width, CV_8U);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int dark = 0;
            for (int sy = 0; sy < 16; ++sy) {
                for (int sx = 0; sx < 16; ++sx) {
                    double px = x + (sx + 0.5) / 16.0 - 0.5 - originX, py = y + (sy + 0.5) / 16.0 - 0.5 - originY;
                    long cx = static_cast<long>(std::floor(px / square)),
                         cy = static_cast<long>(std::floor(py / square));
                    dark += ((cx + cy) & 1) ? 1 : 0;
                }
            }
            image.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(220 - dark * 180 / 256);
        }
    }
    return image;
}

// Dark wedge on a light ground: apex at (apexX, apexY), opening to the right
// between the lines y - apexY = +-slope (x - apexX); 8 x 8 supersampled.
inline cv::Mat wedge(int width, int height, double apexX, double apexY, double slope) {
    cv::Mat image(height, width, CV_8U);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int inside = 0;
            for (int sy = 0; sy < 8; ++sy) {
                for (int sx = 0; sx < 8; ++sx) {
                    double px = x + (sx + 0.5) / 8.0 - 0.5, py = y + (sy + 0.5) / 8.0 - 0.5;
                    if (px > apexX && std::abs(py - apexY) < slope * (px - apexX)) ++inside;
                }
            }
            image.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(200 - inside * 160 / 64);
        }
    }
    return image;
}

// Strong corners of a textured image, 30 px or more inside its border, as
// points of type P (made from x and y).
template <class P>
std::vector<P> cornersWellInside(const cv::Mat &image, int count) {
    std::vector<cv::Point2f> corners;
    cv::Mat mask = cv::Mat::zeros(image.size(), CV_8U);
    mask(cv::Rect(30, 30, image.cols - 60, image.rows - 60)).setTo(1);
    cv::goodFeaturesToTrack(image, corners, count, 0.01, 10, mask);
    std::vector<P> points;
    for (const cv::Point2f &corner : corners) points.push_back({corner.x, corner.y});
    return points;
}

} // namespace test

#endif
