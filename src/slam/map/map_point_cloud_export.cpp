/*
 * Writes a map as a text point cloud in CSV, PCD or PLY form. The rows come from the key frames'
 * clouds, moved into world coordinates, or from the map points when the caller asks for sparse
 * output or no key frame has a cloud. PCD and PLY state the row count and columns in their
 * headers, so those writers go over the clouds once to count and again to write; CSV needs one
 * pass. Each writer puts the stream into a known format first and reports stream failure through
 * its result.
 */
#include "slam/map/map.h"
#include "slam/map/map_export.h"
#include "util/base/error.h"
#include "util/io/whole_file_writer.h"
#include "util/sensors/point_cloud.h"

#include <Eigen/Geometry>

#include <array>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <locale>

namespace slam {
namespace {

// Numbers in the "C" locale and the stream's initial notation for the
// duration of one export; the caller's stream settings come back after.
class ExportFormatting {
public:
    // The initialisers run in the order the members are declared. imbue installs the classic
    // locale and returns the previous one, so saving and setting are one step; flags and precision
    // are saved here, before the body overwrites them.
    explicit ExportFormatting(std::ostream &stream)
        : stream(stream), locale(stream.imbue(std::locale::classic())), flags(stream.flags()),
          precision(stream.precision()) {
        // These are a new stream's default flags. Setting all of them also clears a fixed or
        // scientific notation the caller had chosen.
        stream.flags(std::ios::dec | std::ios::skipws);
        stream.precision(6);
    }
    ~ExportFormatting() {
        stream.imbue(locale);
        stream.flags(flags);
        stream.precision(precision);
    }
    ExportFormatting(const ExportFormatting &) = delete;
    ExportFormatting &operator=(const ExportFormatting &) = delete;

private:
    std::ostream &stream;
    std::locale locale;
    std::ios::fmtflags flags;
    std::streamsize precision;
};

// The pointer is tested first, as a key frame may have no cloud. WorldCloud relies on this check
// having passed.
bool hasCloud(const KeyFrame &keyFrame) { return keyFrame.pointCloud && !keyFrame.pointCloud->positions.empty(); }

bool anyCloud(const Map &map) {
    for (const KeyFrame &keyFrame : map.keyFrames())
        if (hasCloud(keyFrame)) return true;
    return false;
}

// The defaults describe an empty file with coordinates only; the sparse exports change just the
// point count.
struct DenseCounts {
    std::size_t points = 0;
    bool colors = false;
    bool normals = false;
};

// One cloud with colours or normals is enough to announce them for the whole file. A coloured
// cloud of 100 points and a plain one of 50 give 150 points with colours, and the 50 plain rows
// are filled with zeros.
DenseCounts countDense(const Map &map) {
    DenseCounts counts;
    for (const KeyFrame &keyFrame : map.keyFrames()) {
        if (!hasCloud(keyFrame)) continue;
        counts.points += keyFrame.pointCloud->positions.size();
        counts.colors = counts.colors || !keyFrame.pointCloud->colors.empty();
        counts.normals = counts.normals || !keyFrame.pointCloud->normals.empty();
    }
    return counts;
}

// One key frame's cloud moved into world coordinates. A cloud lacking
// colours or normals that the file announces gets zeros for them, so that
// every row keeps the announced columns.
class WorldCloud {
public:
    // Dereferences the cloud pointer, so call it only for a key frame that passed hasCloud. The
    // cloud is held by reference and must outlive this object. Positions are transformed in
    // double, normals in float.
    explicit WorldCloud(const KeyFrame &keyFrame)
        : cloud(*keyFrame.pointCloud), rotation(keyFrame.pose.rotationMatrix()),
          translation(keyFrame.pose.translation()),
          normalRotation(keyFrame.pose.rotation().cast<float>().toRotationMatrix()) {}

    std::size_t size() const { return cloud.positions.size(); }
    Eigen::Vector3d position(std::size_t i) const { return rotation * cloud.positions[i].cast<double>() + translation; }
    std::array<std::uint8_t, 3> color(std::size_t i) const {
        std::array<std::uint8_t, 3> rgb{0, 0, 0};
        if (i < cloud.colors.size()) cloud.colors.getRgb(i, rgb);
        return rgb;
    }
    // A normal is a direction, so it is rotated but not translated.
    Eigen::Vector3f normal(std::size_t i) const {
        // The explicit Vector3f evaluates the product and gives both branches a common type.
        return i < cloud.normals.size() ? Eigen::Vector3f(normalRotation * cloud.normals[i]) : Eigen::Vector3f::Zero();
    }

private:
    const util::PointCloud &cloud;
    Eigen::Matrix3d rotation;
    Eigen::Vector3d translation;
    Eigen::Matrix3f normalRotation;
};

// Map points, three coordinates separated by `separator`, one per line.
void writeMapPoints(const Map &map, char separator, std::ostream &out) {
    for (const MapPoint &point : map.mapPoints())
        out << point.position.x() << separator << point.position.y() << separator << point.position.z() << '\n';
}

// The colour packed as red << 16 | green << 8 | blue, reinterpreted as the
// float that PCD readers unpack again.
float packedColor(const std::array<std::uint8_t, 3> &rgb) {
    // For (255, 128, 0) the bits are 0x00FF8000. The top byte stays 0, so the float is finite for
    // every colour, never infinity or NaN.
    const std::uint32_t bits = std::uint32_t(rgb[0]) << 16 | std::uint32_t(rgb[1]) << 8 | std::uint32_t(rgb[2]);
    float value;
    // memcpy reinterprets the bits without breaking the aliasing rules, as a pointer cast would.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Hands every point of every key frame's cloud, in map coordinates, to the
// row writer; false once the stream has failed.
template <class WriteRow>
bool writeDenseRows(const Map &map, std::ostream &out, WriteRow writeRow) {
    for (const KeyFrame &keyFrame : map.keyFrames()) {
        if (!hasCloud(keyFrame)) continue;
        const WorldCloud cloud(keyFrame);
        for (std::size_t i = 0; i < cloud.size(); ++i) writeRow(cloud, i);
        // Checked once per cloud, not per row; a failed stream ignores the remaining writes of the
        // current cloud.
        if (!out) return false;
    }
    return true;
}

} // namespace

// Later clouds follow the columns of the first: if that one has no colours, theirs are left out;
// if it has them, a plain cloud gets 0,0,0.
bool writePointCloudCsv(const Map &map, bool sparse, std::ostream &out) {
    ExportFormatting formatting(out);
    bool headerWritten = false, colors = false, normals = false;
    if (!sparse) {
        for (const KeyFrame &keyFrame : map.keyFrames()) {
            if (!hasCloud(keyFrame)) continue;
            if (!headerWritten) {
                // The first cloud decides the columns of the whole file.
                colors = !keyFrame.pointCloud->colors.empty();
                normals = !keyFrame.pointCloud->normals.empty();
                out << "x,y,z" << (colors ? ",r,g,b" : "") << (normals ? ",nx,ny,nz" : "") << '\n';
                headerWritten = true;
            }
            const WorldCloud cloud(keyFrame);
            for (std::size_t i = 0; i < cloud.size(); ++i) {
                const Eigen::Vector3d p = cloud.position(i);
                out << p.x() << ',' << p.y() << ',' << p.z();
                if (colors) {
                    const auto rgb = cloud.color(i);
                    // Without the conversion the stream would write each 8-bit value as a
                    // character instead of a number.
                    out << ',' << unsigned(rgb[0]) << ',' << unsigned(rgb[1]) << ',' << unsigned(rgb[2]);
                }
                if (normals) {
                    const Eigen::Vector3f n = cloud.normal(i);
                    out << ',' << n.x() << ',' << n.y() << ',' << n.z();
                }
                out << '\n';
            }
            if (!out) return false;
        }
        // No header means that no key frame had a cloud; the map points are then written below.
        if (headerWritten) return true;
    }
    out << "x,y,z\n";
    writeMapPoints(map, ',', out);
    return static_cast<bool>(out);
}

bool writePointCloudPcd(const Map &map, bool sparse, std::ostream &out) {
    ExportFormatting formatting(out);
    const bool dense = !sparse && anyCloud(map);
    // The header precedes the rows, so this count has to match the number of rows written further
    // down.
    const DenseCounts counts = dense ? countDense(map) : DenseCounts{map.mapPointCount(), false, false};
    out << "# .PCD v.7 - Point Cloud Data file format\n"
        << "VERSION .7\n";
    // The PCD columns are coordinates and optionally colour; normals are not written in this
    // format, even when counts.normals is set.
    if (counts.colors)
        out << "FIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\n";
    else
        out << "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n";
    out << "WIDTH " << counts.points << '\n'
        << "HEIGHT 1\n"
        << "VIEWPOINT 0 0 0 1 0 0 0\n"
        << "POINTS " << counts.points << '\n'
        << "DATA ascii\n";
    if (!dense) {
        writeMapPoints(map, ' ', out);
        return static_cast<bool>(out);
    }
    return writeDenseRows(map, out, [&](const WorldCloud &cloud, std::size_t i) {
        const Eigen::Vector3d p = cloud.position(i);
        // Fixed notation is set again for each row, because the colour of the row before leaves
        // the stream in scientific notation.
        out << std::fixed << std::setprecision(4) << p.x() << ' ' << p.y() << ' ' << p.z();
        // Packed colours are tiny floats, below 1e-37, which four fixed decimals would print as
        // 0.0000. Scientific notation with 18 decimals keeps enough digits to read back the same
        // bits.
        if (counts.colors) out << ' ' << std::scientific << std::setprecision(18) << packedColor(cloud.color(i));
        out << '\n';
    });
}

bool writePointCloudPly(const Map &map, bool sparse, std::ostream &out) {
    ExportFormatting formatting(out);
    const bool dense = !sparse && anyCloud(map);
    const DenseCounts counts = dense ? countDense(map) : DenseCounts{map.mapPointCount(), false, false};
    out << "ply\n"
        << "format ascii 1.0\n"
        << "element vertex " << counts.points << '\n'
        << "property float x\nproperty float y\nproperty float z\n";
    if (counts.colors) out << "property uint8 red\nproperty uint8 green\nproperty uint8 blue\n";
    if (counts.normals) out << "property float nx\nproperty float ny\nproperty float nz\n";
    out << "end_header\n";
    if (!dense) {
        writeMapPoints(map, ' ', out);
        return static_cast<bool>(out);
    }
    return writeDenseRows(map, out, [&](const WorldCloud &cloud, std::size_t i) {
        const Eigen::Vector3d p = cloud.position(i);
        out << std::fixed << std::setprecision(4) << p.x() << ' ' << p.y() << ' ' << p.z() << ' ';
        if (counts.colors) {
            const auto rgb = cloud.color(i);
            out << unsigned(rgb[0]) << ' ' << unsigned(rgb[1]) << ' ' << unsigned(rgb[2]) << ' ';
        }
        if (counts.normals) {
            const Eigen::Vector3f n = cloud.normal(i);
            // Normals share the fixed four-decimal format set for the position.
            out << n.x() << ' ' << n.y() << ' ' << n.z() << ' ';
        }
        out << '\n';
    });
}

void writePointCloudText(const Map &map, const std::string &path, int format, bool sparse) {
    // Checked first, so that an unknown format leaves no empty file behind.
    if (format != POINT_CLOUD_PCD && format != POINT_CLOUD_CSV && format != POINT_CLOUD_PLY)
        util::throwError("Unkown text format!");
    util::writeWholeFile(path, "point cloud", false, [&](std::ostream &file) {
        switch (format) {
        case POINT_CLOUD_PCD: return writePointCloudPcd(map, sparse, file);
        case POINT_CLOUD_CSV: return writePointCloudCsv(map, sparse, file);
        // Only PLY gets here, as the check above lets just three formats through.
        default: return writePointCloudPly(map, sparse, file);
        }
    });
}

} // namespace slam
