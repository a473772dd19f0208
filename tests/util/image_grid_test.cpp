#include "util/image/image_grid.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

namespace {

using Items = std::vector<std::uint64_t>;

TEST(ImageGrid, CellCounts) {
    const struct {
        int width, height;
        float fraction;
        int columns, rows;
    } cases[] = {
        {640, 480, 0.1f, 14, 11}, {4000, 100, 0.1f, 20, 11}, {100, 4000, 0.1f, 11, 20},
        {640, 480, 1.0f, 2, 2},   {640, 480, 10.0f, 1, 1},   {0, 0, 0.1f, 1, 1},
    };
    util::ImageGrid grid;
    for (const auto &c : cases) {
        grid.reset(c.width, c.height, c.fraction);
        EXPECT_EQ(grid.columns(), c.columns) << c.width << "x" << c.height << " " << c.fraction;
        EXPECT_EQ(grid.rows(), c.rows) << c.width << "x" << c.height << " " << c.fraction;
    }
}

TEST(ImageGrid, AddReturnsRowMajorCell) {
    util::ImageGrid grid;
    grid.reset(640, 480, 0.1f); // 14 x 11 cells
    EXPECT_EQ(grid.add(0, 0, 1), 0u);
    EXPECT_EQ(grid.add(639.9f, 0, 2), 13u);
    EXPECT_EQ(grid.add(0, 479.9f, 3), 10u * 14u);
    EXPECT_EQ(grid.add(639.9f, 479.9f, 4), 14u * 11u - 1);
    EXPECT_EQ(grid.add(320, 240, 5), 5u * 14u + 7u);
    // Past the last cell, or before the first, or not a number.
    for (const auto &p : {std::pair<float, float>{0, 480}, {700, 479}, {-100, 10}, {10, -1e30f}, {NAN, 0}}) {
        EXPECT_EQ(messageOf<std::out_of_range>([&] { grid.add(p.first, p.second, 6); }), "invalid vector subscript")
            << p.first << "," << p.second;
    }
}

TEST(ImageGrid, NeighboursCoverEverythingWithinHalfACell) {
    const int width = 640, height = 480;
    util::ImageGrid grid;
    grid.reset(width, height, 0.1f);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> ux(0, width), uy(0, height);
    std::vector<std::pair<float, float>> points(500);
    for (std::size_t i = 0; i < points.size(); ++i) {
        points[i] = {ux(rng), uy(rng)};
        grid.add(points[i].first, points[i].second, i);
    }
    grid.build();
    const float halfCellX = width / 14.0f / 2, halfCellY = height / 11.0f / 2;
    Items out;
    for (int q = 0; q < 200; ++q) {
        const float x = ux(rng), y = uy(rng);
        grid.getNeighbours(x, y, out);
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (std::abs(points[i].first - x) < halfCellX * 0.999f &&
                std::abs(points[i].second - y) < halfCellY * 0.999f) {
                EXPECT_NE(std::find(out.begin(), out.end(), i), out.end()) << "item " << i << " near " << x << "," << y;
            }
        }
        // Never more than the four cells around the corner.
        for (std::uint64_t item : out) {
            EXPECT_LT(std::abs(points[item].first - x), 2 * 2 * halfCellX);
            EXPECT_LT(std::abs(points[item].second - y), 2 * 2 * halfCellY);
        }
    }
}

TEST(ImageGrid, QueryOrderCornersAndStaleness) {
    util::ImageGrid grid;
    grid.reset(640, 480, 0.1f); // cells of about 45.7 x 43.6 pixels
    grid.add(1, 1, 10); // cell 0
    grid.add(50, 1, 11); // cell 1
    grid.add(2, 2, 12); // cell 0 again
    grid.add(1, 50, 13); // cell 14
    Items out{99};
    grid.getNeighbours(0, 0, out);
    EXPECT_TRUE(out.empty()) << "nothing is visible before the first build";
    grid.build();
    grid.getNeighbours(0, 0, out); // corner 0: only cell 0 exists
    EXPECT_EQ(out, (Items{10, 12}));
    grid.getNeighbours(45, 43, out); // corner between cells 0, 14, 1, 15, in that order
    EXPECT_EQ(out, (Items{10, 12, 13, 11}));

    // Items added after the build are not seen until the next build.
    grid.add(3, 3, 20);
    grid.getNeighbours(0, 0, out);
    EXPECT_EQ(out, (Items{10, 12}));

    // Same layout: cells emptied, results of the previous build still served.
    grid.reset(640, 480, 0.1f);
    grid.getNeighbours(0, 0, out);
    EXPECT_EQ(out, (Items{10, 12}));
    grid.add(5, 5, 30);
    grid.build();
    grid.getNeighbours(0, 0, out);
    EXPECT_EQ(out, (Items{30}));

    // A corner past the last one fails and leaves `out` alone.
    EXPECT_EQ(messageOf<std::out_of_range>([&] { grid.getNeighbours(640, 530, out); }), "invalid vector subscript");
    EXPECT_EQ(out, (Items{30}));
}

TEST(ImageGrid, NewLayoutRebuildsCorners) {
    util::ImageGrid grid;
    grid.reset(640, 480, 0.1f);
    grid.add(600, 400, 1);
    grid.build();
    grid.reset(100, 100, 0.5f); // 3 x 3 cells
    EXPECT_EQ(grid.columns(), 3);
    EXPECT_EQ(grid.add(99, 99, 2), 8u);
    Items out;
    grid.getNeighbours(99, 99, out); // before build: stale or empty, never a crash
    grid.build();
    grid.getNeighbours(99, 99, out);
    EXPECT_EQ(out, (Items{2}));
    grid.getNeighbours(50, 50, out); // corner (2, 2): cells 4, 7, 5, 8
    EXPECT_EQ(out, (Items{2}));
}

} // namespace
