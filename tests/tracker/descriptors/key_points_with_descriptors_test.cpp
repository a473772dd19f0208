/*
 * Checks a container that keeps key points and their binary descriptors in parallel vectors.
 * Descriptors attach to the key point added last, so a key point has to come before its
 * descriptors; a count and a first index per key point then mark its stretch of the descriptor
 * vectors. The tests fill small sets with constant bytes, read them back through ranges and raw
 * vectors, and then copy, clear and misuse them. The final test covers the per-frame holder, whose
 * kind changes with the accessor used.
 */
#include "tracker/descriptors/key_points_with_descriptors.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using slam::KeyPointsWithDescriptors;

std::array<std::uint8_t, 32> filled(std::uint8_t value) {
    std::array<std::uint8_t, 32> d;
    d.fill(value);
    return d;
}

KeyPointsWithDescriptors::KeyPoint at(float x, float y) {
    KeyPointsWithDescriptors::KeyPoint k;
    k.x = x;
    k.y = y;
    return k;
}

TEST(KeyPointsWithDescriptors, DescriptorsAttachToTheLastKeyPoint) {
    KeyPointsWithDescriptors set;
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(set.descriptorLength, 0u);
    set.addKeyPoint(at(1, 2));
    set.addKeyPoint(at(3, 4));
    const auto d = filled(7);
    set.addDescriptor(d.data(), 32);
    EXPECT_EQ(set.descriptorLength, 32u);
    EXPECT_EQ(set.descriptorCount, (std::vector<std::uint64_t>{0, 1}));
    // Key point 0 received nothing, so its stretch is empty and key point 1 starts at index 0 as
    // well.
    EXPECT_EQ(set.firstDescriptor, (std::vector<std::uint64_t>{0, 0}));
    const slam::DescriptorRange none = set.descriptorRange(0);
    EXPECT_TRUE(none.begin == none.end);
}

TEST(KeyPointsWithDescriptors, RangeVisitsEveryDescriptorOfItsKeyPoint) {
    KeyPointsWithDescriptors set;
    set.addKeyPoint(at(0, 0));
    set.addDescriptor(filled(1).data(), 32, 0, 0.0f);
    set.addKeyPoint(at(5, 6));
    for (int i = 0; i < 3; ++i) set.addDescriptor(filled(std::uint8_t(10 + i)).data(), 32, i + 1, 30.0f * float(i));

    const slam::DescriptorRange range = set.descriptorRange(1);
    std::vector<std::uint64_t> positions;
    // The iterator's index counts within the key point: these descriptors sit at 1, 2 and 3 in the
    // set, because key point 0 owns one, yet the positions read 0, 1, 2.
    for (auto p = range.begin; p != range.end; ++p) positions.push_back(p.index);
    EXPECT_EQ(positions, (std::vector<std::uint64_t>{0, 1, 2}));

    auto second = range.begin;
    ++second;
    const slam::DescriptorRange::View view = slam::DescriptorRange::resolve(second);
    // The second descriptor was added with i = 1, hence octave 1 + 1 = 2, angle 30 and bytes of 10
    // + 1 = 11.
    EXPECT_EQ(view.octave, 2);
    EXPECT_FLOAT_EQ(view.angle, 30.0f);
    EXPECT_EQ(view.descriptorLength, 32u);
    EXPECT_EQ(view.bytes[0], 11);
    EXPECT_EQ(view.bytes[31], 11);
}

TEST(KeyPointsWithDescriptors, AppendFromCopiesKeyPointWithItsDescriptors) {
    KeyPointsWithDescriptors source;
    source.addKeyPoint(at(1, 1));
    source.addKeyPoint(at(2, 2));
    source.addDescriptor(filled(3).data(), 32, 4, 45.0f);
    source.addDescriptor(filled(5).data(), 32, 6, 90.0f);

    KeyPointsWithDescriptors target;
    // The result is the number of descriptors copied, so a key point without any is still appended
    // and yields 0.
    EXPECT_EQ(target.appendFrom(source, 0), 0u);
    EXPECT_EQ(target.appendFrom(source, 1), 2u);
    EXPECT_EQ(target.size(), 2u);
    EXPECT_EQ(target.descriptorLength, 32u);
    EXPECT_FLOAT_EQ(target.keyPoint(1).x, 2.0f);
    const auto view = slam::DescriptorRange::resolve(target.descriptorRange(1).begin);
    EXPECT_EQ(view.octave, 4);
    EXPECT_EQ(view.bytes[0], 3);
    EXPECT_EQ(target.descriptorInfo[1].octave, 6);
    // Two 32-byte descriptors lie back to back, so byte 63 is the last one of the second.
    EXPECT_EQ(target.descriptorBytes[63], 5);

    // Appending from itself must not read storage it is moving.
    EXPECT_EQ(target.appendFrom(target, 1), 2u);
    // The set now holds four descriptors in 128 bytes; the copied pair starts at byte 64, in its
    // old order.
    EXPECT_EQ(target.descriptorBytes.back(), 5);
    EXPECT_EQ(target.descriptorBytes[64], 3);
}

TEST(KeyPointsWithDescriptors, IndicesOutOfRangeFail) {
    KeyPointsWithDescriptors set;
    set.addKeyPoint(at(0, 0));
    KeyPointsWithDescriptors other;
    EXPECT_EQ(errorOf([&] { other.appendFrom(set, 1); }), "invalid vector subscript");
    EXPECT_EQ(errorOf([&] { set.descriptorRange(1); }), "invalid vector subscript");
    EXPECT_EQ(errorOf([&] { set.keyPoint(1); }), "invalid vector subscript");
    // The failed append must not leave a half-added key point behind.
    EXPECT_EQ(other.size(), 0u);
    KeyPointsWithDescriptors empty;
    // With no key point there is nothing to attach to, so the call fails.
    EXPECT_EQ(errorOf([&] { empty.addDescriptor(filled(0).data(), 32); }), "Orvanta error: x:31");
}

TEST(KeyPointsWithDescriptors, ClearAndAssignReplaceEverything) {
    KeyPointsWithDescriptors set;
    set.addKeyPoint(at(0, 0));
    set.addDescriptor(filled(9).data(), 32);
    KeyPointsWithDescriptors copy;
    copy.assign(set);
    set.clear();
    EXPECT_EQ(set.size(), 0u);
    // Clearing also forgets the descriptor length, which the first descriptor had set.
    EXPECT_EQ(set.descriptorLength, 0u);
    EXPECT_TRUE(set.descriptorBytes.empty() && set.descriptorInfo.empty() && set.descriptorCount.empty());
    EXPECT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy.descriptorBytes.size(), 32u);
}

TEST(FrameKeyPoints, CamerasAndLinks) {
    slam::FrameKeyPoints frame;
    EXPECT_EQ(frame.kind, slam::FrameKeyPoints::NEW);
    KeyPointsWithDescriptors &first = frame.forCamera(1);
    first.addKeyPoint(at(1, 1));
    EXPECT_EQ(&frame.forCamera(1), &first);
    EXPECT_EQ(frame.kind, slam::FrameKeyPoints::PER_CAMERA);
    frame.useLinks().push_back({0, 0, 7});
    EXPECT_EQ(frame.kind, slam::FrameKeyPoints::LINKS);
    EXPECT_EQ(frame.links().size(), 1u);
    // Switching to links keeps the camera's key points readable.
    EXPECT_EQ(frame.camera(1).size(), 1u);
    // Reading an unknown camera fails, whereas forCamera creates its entry.
    EXPECT_EQ(errorOf([&] { frame.camera(2); }), "absl::container_internal::raw_hash_map<>::at");
}

} // namespace
