/*
 * Turns the lines of an exported file into entries of one ObjFile, with parseCorner splitting the
 * corner groups of faces. The material is running state: usemtl sets it and each later face takes
 * a copy, so faces and materialOfFace stay the same length. An unknown tag, a line with too few
 * numbers or a face that is not a triangle throws. Indices are passed on as read, without a check
 * against the lists.
 */
#ifndef ORVANTA_TESTS_RECONSTRUCTION_MESH_OBJ_READER_H
#define ORVANTA_TESTS_RECONSTRUCTION_MESH_OBJ_READER_H

// A small Wavefront OBJ reader, written from the format alone, to check that
// exported files say what the mesh holds.

#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace mesh_test {

struct ObjCorner {
    long v = 0, t = 0, n = 0; // 1-based; 0 when absent
};

struct ObjFile {
    std::vector<std::array<double, 3>> vertices, normals;
    std::vector<std::array<double, 2>> texCoords;
    std::vector<std::array<ObjCorner, 3>> faces;
    // Runs parallel to faces; empty for faces that come before the first usemtl line.
    std::vector<std::string> materialOfFace;
    std::string materialLibrary;
};

inline ObjCorner parseCorner(const std::string &group) {
    ObjCorner corner;
    // For 4//2 the slashes are at 1 and 2, so the middle part is empty, t stays 0 and n becomes 2.
    // Without a slash, find gives npos and substr takes the whole group.
    const std::size_t first = group.find('/');
    corner.v = std::stol(group.substr(0, first));
    if (first == std::string::npos) return corner;
    const std::size_t second = group.find('/', first + 1);
    const std::string t = group.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (!t.empty()) corner.t = std::stol(t);
    if (second != std::string::npos) corner.n = std::stol(group.substr(second + 1));
    return corner;
}

inline ObjFile readObj(const std::string &path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot open " + path);
    ObjFile obj;
    std::string material;
    for (std::string line; std::getline(file, line);) {
        std::istringstream in(line);
        // Keeps the dot as decimal point whatever the global locale is.
        in.imbue(std::locale::classic());
        std::string tag;
        in >> tag;
        if (tag == "v" || tag == "vn") {
            std::array<double, 3> p{};
            if (!(in >> p[0] >> p[1] >> p[2])) throw std::runtime_error("bad line: " + line);
            (tag == "v" ? obj.vertices : obj.normals).push_back(p);
        } else if (tag == "vt") {
            std::array<double, 2> t{};
            if (!(in >> t[0] >> t[1])) throw std::runtime_error("bad line: " + line);
            obj.texCoords.push_back(t);
        } else if (tag == "f") {
            std::array<ObjCorner, 3> face;
            for (auto &corner : face) {
                std::string group;
                if (!(in >> group)) throw std::runtime_error("bad line: " + line);
                corner = parseCorner(group);
            }
            std::string extra;
            // Anything after the third corner, such as the fourth of a quad, is refused rather
            // than dropped.
            if (in >> extra) throw std::runtime_error("not a triangle: " + line);
            obj.faces.push_back(face);
            obj.materialOfFace.push_back(material);
        } else if (tag == "usemtl") {
            // Material names may hold spaces, as in texture 1, so the rest of the line is taken.
            std::getline(in >> std::ws, material);
        } else if (tag == "mtllib") {
            std::getline(in >> std::ws, obj.materialLibrary);
        } else if (!tag.empty()) {
            throw std::runtime_error("unexpected line: " + line);
        }
    }
    return obj;
}

} // namespace mesh_test

#endif
