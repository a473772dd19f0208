/*
 * Checks the conversion of Eigen matrices and vectors to and from JSON. Matrices are written as
 * arrays of rows, looked up again by key and compared exactly, both directly and after a trip
 * through text. Malformed documents go through a helper that turns the exception into its message,
 * which pins the order of the checks as well as the wording. The three-number vector reader is
 * tested apart because its failures surface as different exception types.
 */
#include "util/io/json_matrix.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using nlohmann::json;

template <int N>
std::string readError(const json &document, const std::string &key) {
    try {
        // The matrix is dropped; only whether the read throws matters here.
        util::readJsonMatrix<N>(document, key);
    } catch (const std::exception &e) {
        return e.what();
    }
    return "<no exception>";
}

TEST(JsonMatrix, Matrix4WritesRowsAndReadsBack) {
    Eigen::Matrix4d matrix;
    matrix << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0.1, -1e-300, 1e300, 0;
    json written = util::matrix4ToJson(matrix);
    ASSERT_TRUE(written.is_array());
    // Matrix entry (1, 2) is 7, while a transposed write would put 10 here.
    EXPECT_EQ(written[1][2].get<double>(), 7.0);
    // Whole numbers must also be stored as floating point, not as integers.
    EXPECT_TRUE(written[0][0].is_number_float());
    json document = {{"imuToCamera", written}};
    EXPECT_EQ(util::readJsonMatrix(document, "imuToCamera"), matrix);
    // Through text as well.
    EXPECT_EQ(util::readJsonMatrix<4>(json::parse(document.dump()), "imuToCamera"), matrix);
    EXPECT_EQ(util::readJsonMatrix(json{{"m", util::matrix4ToJson(Eigen::Matrix4d::Identity())}}, "m"),
              Eigen::Matrix4d::Identity());
}

TEST(JsonMatrix, Matrix3AcceptsIntegersOfBothSigns) {
    json document = json::parse(R"({"K": [[1, -2, 3.5], [4, 5, 6], [7, 8, 18446744073709551615]]})");
    Eigen::Matrix3d expected;
    // The largest unsigned 64-bit integer has no exact double. Both the reader's conversion and
    // this literal round it to 2^64, so exact comparison still works.
    expected << 1, -2, 3.5, 4, 5, 6, 7, 8, 18446744073709551615.0;
    EXPECT_EQ(util::readJsonMatrix<3>(document, "K"), expected);
    EXPECT_EQ(util::readJsonMatrixByString(document, "K"), expected);
}

TEST(JsonMatrix, Matrix3Errors) {
    // Row counts follow the JSON size: a number or string counts as 1, null as 0 and an object as
    // its member count. The number 5 therefore fails on the count, while a three-member object
    // passes it and is stopped by the array check. Row and column numbers in the messages start at
    // 0.
    struct Case {
        const char *document;
        const char *error;
    };
    for (Case c : {
             Case{R"({"other": []})", "Orvanta error: Json has no key: m"},
             Case{R"([[1, 2, 3]])", "Orvanta error: Json has no key: m"},
             Case{R"(null)", "Orvanta error: Json has no key: m"},
             Case{R"({"m": [[1, 2, 3], [4, 5, 6]]})", "Orvanta error: Expected 3 rows in matrix `m`, got 2."},
             Case{R"({"m": 5})", "Orvanta error: Expected 3 rows in matrix `m`, got 1."},
             Case{R"({"m": null})", "Orvanta error: Expected 3 rows in matrix `m`, got 0."},
             Case{R"({"m": "abc"})", "Orvanta error: Expected 3 rows in matrix `m`, got 1."},
             Case{R"({"m": [[1, 2, 3], [4, 5], [7, 8, 9]]})",
                  "Orvanta error: Expected 3 cols in row #1 of matrix `m`, got 2."},
             Case{R"({"m": [[1, 2, 3], [4, 5, 6], 7]})",
                  "Orvanta error: Expected 3 cols in row #2 of matrix `m`, got 1."},
             Case{R"({"m": [[1, 2, 3], [4, 5, 6], [7, 8, 9, 10]]})",
                  "Orvanta error: Expected 3 cols in row #2 of matrix `m`, got 4."},
             Case{R"({"m": {"a": 1, "b": 2, "c": 3}})", "Orvanta error: Expected an array of rows in matrix `m`."},
             Case{R"({"m": [[1, 2, 3], {"a": 1, "b": 2, "c": 3}, [7, 8, 9]]})",
                  "Orvanta error: Expected an array in row #1 of matrix `m`."},
             Case{R"({"m": [[1, 2, 3], [4, "5", 6], [7, 8, 9]]})",
                  "Orvanta error: Expected a number at row #1, col #1 of matrix `m`."},
             Case{R"({"m": [[1, 2, 3], [4, 5, 6], [7, 8, true]]})",
                  "Orvanta error: Expected a number at row #2, col #2 of matrix `m`."},
         }) {
        EXPECT_EQ(readError<3>(json::parse(c.document), "m"), c.error) << c.document;
    }
}

TEST(JsonMatrix, Matrix4ReportsItsOwnSize) {
    json threeByThree = json::parse(R"({"T": [[1, 0, 0], [0, 1, 0], [0, 0, 1]]})");
    EXPECT_EQ(readError<4>(threeByThree, "T"), "Orvanta error: Expected 4 rows in matrix `T`, got 3.");
    // Three full rows precede the short one, so the error must name row 3, the last.
    json shortRow = json::parse(R"({"T": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 1]]})");
    EXPECT_EQ(readError<4>(shortRow, "T"), "Orvanta error: Expected 4 cols in row #3 of matrix `T`, got 3.");
}

TEST(JsonVector3, ReadsTheFirstThreeNumbersOnly) {
    EXPECT_EQ(util::vector3FromJson(json::parse("[1, -2.5, 3, 99]")), Eigen::Vector3d(1, -2.5, 3));
}

TEST(JsonVector3, ShortArraysAndNonNumbersFail) {
    // The library's own json::out_of_range does not derive from std::out_of_range, so letting it
    // escape would fail this check.
    EXPECT_THROW(util::vector3FromJson(json::parse("[1, 2]")), std::out_of_range);
    try {
        util::vector3FromJson(json::parse(R"([1, "x", 3])"));
        FAIL() << "no exception";
    } catch (const json::type_error &e) {
        // Searches for a part of the text, since the library puts its own prefix with an error id
        // in front.
        EXPECT_NE(std::string(e.what()).find("type must be number, but is string"), std::string::npos);
    }
    EXPECT_THROW(util::vector3FromJson(json::parse(R"({"x": 1})")), std::runtime_error);
}

} // namespace
