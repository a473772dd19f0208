/*
 * Checks that values cross between plain arrays, Eigen types, public API structs and tracker
 * features without components being swapped or lost. The inputs mostly have distinct components,
 * so a transposed matrix or a shifted quaternion gives a visibly wrong number. Quaternions appear
 * in two storage orders, scalar first and scalar last, and the tests chain the conversions to
 * return to the starting value. Pose and feature tests then cover the places where a conversion
 * changes meaning or fills in missing data.
 */
#include "api/public/public_conversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

TEST(MatrixArrays, RowMajorRoundTrip) {
    Eigen::Matrix4d m;
    m << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16;
    const util::Array4x4 a = util::matrix4ToArray(m);
    EXPECT_EQ(a[0][1], 2.0);
    EXPECT_EQ(a[1][0], 5.0);
    EXPECT_EQ(util::arrayToMatrix4(a), m);
    // The block takes rows 1 to 3 and columns 0 to 2 of m, that is 5 6 7, 9 10 11 and 13 14 15.
    // Its corners 13 and 7 differ, so reading Eigen's column-major storage straight into the array
    // would be caught.
    const Eigen::Matrix3d m3 = m.block<3, 3>(1, 0);
    const util::Array3x3 a3 = util::matrix3ToArray(m3);
    EXPECT_EQ(a3[2][0], 13.0);
    EXPECT_EQ(a3[0][2], 7.0);
    EXPECT_EQ(util::arrayToMatrix3(a3), m3);
}

TEST(QuaternionOrders, ConvertOnlyThroughNamedFunctions) {
    const util::QuaternionWxyz wxyz(0.1, 0.2, 0.3, 0.4);
    const Eigen::Quaterniond xyzw = util::quaternionFromScalarFirst(wxyz);
    // Eigen's coeffs() lists x, y, z, w, so the leading 0.1 of the scalar-first input has to move
    // to the end.
    EXPECT_EQ(xyzw.coeffs(), Eigen::Vector4d(0.2, 0.3, 0.4, 0.1));
    EXPECT_EQ(xyzw.w(), 0.1);
    EXPECT_EQ(util::quaternionToScalarFirst(xyzw), wxyz);
    const orvanta::Quaternion publicQ = util::copyQuaternion(xyzw);
    EXPECT_EQ(publicQ.x, 0.2);
    EXPECT_EQ(publicQ.w, 0.1);
    EXPECT_EQ(util::copyQuaternion(publicQ).coeffs(), xyzw.coeffs());
    EXPECT_EQ(util::quaternionToScalarFirst(publicQ), wxyz);
}

// Every route between the three storage orders, there and back, on
// quaternions whose components are all told apart (signs, zeros, scale).
TEST(QuaternionOrders, RoundTripsBetweenEveryPair) {
    // Several cases are not unit length, such as the last one, so a conversion that normalised its
    // input would fail the exact comparisons.
    const util::QuaternionWxyz cases[] = {
        {1, 0, 0, 0}, {0.1, 0.2, 0.3, 0.4}, {-0.9, 0.3, -0.2, 0.1}, {0, -1, 0, 0}, {5, -0.0, 1e-300, -7},
    };
    for (const util::QuaternionWxyz &wxyz : cases) {
        SCOPED_TRACE(testing::Message() << wxyz.transpose());
        const Eigen::Quaterniond eigen = util::quaternionFromScalarFirst(wxyz);
        const orvanta::Quaternion publicQ = util::copyQuaternion(eigen);
        EXPECT_EQ(publicQ.w, wxyz(0));
        EXPECT_EQ(publicQ.x, wxyz(1));
        EXPECT_EQ(publicQ.z, wxyz(3));
        // scalar first <-> Eigen
        EXPECT_EQ(util::quaternionToScalarFirst(eigen), wxyz);
        // Eigen <-> public
        EXPECT_EQ(util::copyQuaternion(publicQ).coeffs(), eigen.coeffs());
        // public <-> scalar first
        EXPECT_EQ(util::quaternionToScalarFirst(publicQ), wxyz);
        // The whole cycle, bit for bit (a -0.0 stays -0.0).
        const orvanta::Quaternion again =
            util::copyQuaternion(util::quaternionFromScalarFirst(util::quaternionToScalarFirst(publicQ)));
        // Comparing bytes is stricter than EXPECT_EQ, for which -0.0 and 0.0 are equal.
        EXPECT_EQ(std::memcmp(&again, &publicQ, sizeof publicQ), 0);
    }
}

TEST(VectorCopies, KeepComponentOrder) {
    const orvanta::Vector3d v = util::copyVector3d(Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(v.x, 1.0);
    EXPECT_EQ(v.z, 3.0);
    EXPECT_EQ(util::copyVector3d(v), Eigen::Vector3d(1, 2, 3));
    struct Vertex {
        float x, y, z;
    };
    // The fractions matter: going through an integer type would turn 5.5 into 5.
    const Vertex vertex = util::copyVector3i<Vertex>(Eigen::Vector3f(4.5f, 5.5f, 6.5f));
    EXPECT_EQ(vertex.y, 5.5f);
    EXPECT_EQ(util::copyVector3i<float>(vertex), Eigen::Vector3f(4.5f, 5.5f, 6.5f));
}

TEST(MakePose, OrientationIsConjugateInPublicOrder) {
    const orvanta::Pose identity = util::makePose(1.5, Eigen::Vector3d(1, 2, 3), util::QuaternionWxyz(1, 0, 0, 0));
    EXPECT_EQ(identity.time, 1.5);
    EXPECT_EQ(identity.position.y, 2.0);
    EXPECT_EQ(identity.orientation.x, 0.0);
    EXPECT_EQ(identity.orientation.w, 1.0);

    // The public orientation rotates local into world: the transpose of R(q).
    const util::QuaternionWxyz q = util::QuaternionWxyz(0.9, -0.1, 0.3, 0.2).normalized();
    // The identity pose above equals its own conjugate and cannot show the direction of the
    // rotation, so this part needs a general q. It is normalised because Eigen's
    // toRotationMatrix() expects a unit quaternion.
    const orvanta::Pose pose = util::makePose(0, Eigen::Vector3d::Zero(), q);
    const Eigen::Matrix3d localToWorld = util::copyQuaternion(pose.orientation).toRotationMatrix();
    EXPECT_TRUE(localToWorld.isApprox(util::quaternionToRotationMatrix(q).transpose(), 1e-14));
}

TEST(FeatureConversion, MonocularAndStereo) {
    const orvanta::MonocularFeature mono[] = {{7, {1.5f, 2.5f}}, {-3, {0.0f, 479.0f}}};
    std::vector<tracker::Feature> out(5); // replaced, not appended to
    util::fromMonocularFeatures(mono, 2, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].id, -3);
    EXPECT_EQ(out[0].point[0].x, 1.5f);
    EXPECT_EQ(out[0].point[0].y, 2.5f);
    // A default-constructed feature supplies the expected values, so the test follows the defaults
    // of tracker::Feature instead of repeating them.
    const tracker::Feature fresh;
    for (const tracker::Feature &f : out) {
        // A monocular feature has no second image point, and (-1, -1) fills that slot.
        EXPECT_EQ(f.point[1].x, -1.0f);
        EXPECT_EQ(f.point[1].y, -1.0f);
        EXPECT_EQ(f.frameIndex, fresh.frameIndex);
        EXPECT_EQ(f.status, fresh.status);
        EXPECT_EQ(f.frameNumber, -1);
    }

    const orvanta::StereoFeature stereo[] = {{11, {10.0f, 20.0f}, {8.0f, 20.5f}}};
    util::fromStereoFeatures(stereo, 1, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 11);
    EXPECT_EQ(out[0].point[0].x, 10.0f);
    EXPECT_EQ(out[0].point[1].x, 8.0f);
    EXPECT_EQ(out[0].point[1].y, 20.5f);
    EXPECT_EQ(out[0].status, fresh.status);

    // A count of zero still replaces the vector, so the stereo feature from the previous call must
    // be gone.
    util::fromStereoFeatures(stereo, 0, out);
    EXPECT_TRUE(out.empty());
}

} // namespace
