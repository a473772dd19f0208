/*
 * Writes a mesh as Wavefront OBJ text, with a material file and a PNG beside it when there is a
 * texture. exportObj derives the side-file names, creates the folder, writes the vertex lists and
 * then the faces that index them. Text files go through CheckedTextFile, which turns stream
 * failures into exceptions.
 */
#include "reconstruction/mesh/mesh.h"

#include "util/base/error.h"
#include "util/io/file_util.h"

#include <fstream>
#include <locale>

namespace reconstruction {
namespace {

// Used by both newmtl and usemtl, which must agree for faces to find the material.
const char MATERIAL_NAME[] = "texture 1";

struct ObjPaths {
    std::string directory; // up to and including the last "/", or empty
    std::string material; // side-file names, relative to the directory
    std::string texture;
};

// Only the last dot of the file name is cut, so dots in folder names do no harm:
// "out/scene.v2.obj" gives "out/", "scene.v2.mtl" and "scene.v2.png".
ObjPaths objPaths(const std::string &path) {
    ObjPaths paths;
    const std::size_t slash = path.rfind('/');
    const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
    if (slash != std::string::npos) paths.directory = path.substr(0, slash + 1);
    const std::size_t dot = fileName.rfind('.');
    const std::string stem = dot == std::string::npos ? fileName : fileName.substr(0, dot);
    paths.material = stem + ".mtl";
    paths.texture = stem + ".png";
    return paths;
}

// A text stream in the C locale that reports any failure to open, write or
// close its file.
class CheckedTextFile {
public:
    explicit CheckedTextFile(const std::string &path) : path(path), stream(path, std::ios::out | std::ios::trunc) {
        // A new stream takes the global locale, which might write decimal commas or group digits
        // and so break the number format.
        stream.imbue(std::locale::classic());
        check();
    }
    std::ofstream &out() { return stream; }
    void check() {
        if (!stream) util::throwError("Could not write %s", path.c_str());
    }
    void close() {
        // Closing flushes the buffer, so a full disk may show up only here. Earlier write errors
        // stay set in the stream, which makes one check at the end enough.
        stream.close();
        check();
    }

private:
    std::string path;
    std::ofstream stream;
};

void writeMaterial(const std::string &path, const std::string &textureName) {
    CheckedTextFile material(path);
    material.out() << "newmtl " << MATERIAL_NAME << "\n"
                   << "Ka 1.000 1.000 1.000\n"
                   << "Kd 1.000000 1.000000 1.000000\n"
                   << "Tr 1.000000\n"
                   << "illum 1\n"
                   << "Ns 0.000000\n"
                   << "map_Kd " << textureName << "\n";
    material.close();
}

void writeFace(std::ostream &out, const Mesh &mesh, std::size_t face) {
    const bool hasTex = !mesh.faceTexCoords.empty();
    const bool hasNormals = !mesh.faceNormals.empty();
    // Checked access: per-face arrays shorter than the face list are an error,
    // not a read past their end.
    const Mesh::Face &v = mesh.faceVertices.at(face);
    const Mesh::Face *t = hasTex ? &mesh.faceTexCoords.at(face) : nullptr;
    const Mesh::Face *n = hasNormals ? &mesh.faceNormals.at(face) : nullptr;
    out << "f";
    for (int k = 0; k < 3; ++k) {
        // OBJ counts from 1. Vertex 4, texture coordinate 7 and normal 2 become "5/8/3"; without
        // texture coordinates the empty slot stays, as "5//3".
        out << ' ' << v[k] + 1u;
        if (t) out << '/' << (*t)[k] + 1u;
        if (n) out << (t ? "/" : "//") << (*n)[k] + 1u;
    }
    out << '\n';
}

} // namespace

void Mesh::exportObj(const std::string &path) const {
    const ObjPaths paths = objPaths(path);
    // A bare file name goes to the working folder.
    if (!paths.directory.empty() && !util::isDirectory(paths.directory) && !util::makeDirectories(paths.directory)) {
        util::throwError("Could not create directory: %s", paths.directory.c_str());
    }
    CheckedTextFile obj(path);
    std::ostream &out = obj.out();
    const bool textured = !texture.empty();
    if (textured) {
        out << "mtllib " << paths.material << "\n";
        writeMaterial(paths.directory + paths.material, paths.texture);
        // Must precede the vertex lists to affect them; without a texture the stream's default of
        // 6 digits applies.
        out.precision(8);
        saveImage(texture, paths.directory + paths.texture);
    }
    for (const Eigen::Vector3f &v : vertices) out << "v " << v.x() << ' ' << v.y() << ' ' << v.z() << '\n';
    for (const Eigen::Vector2f &t : texCoords) out << "vt " << t.x() << ' ' << t.y() << '\n';
    for (const Eigen::Vector3f &n : normals) out << "vn " << n.x() << ' ' << n.y() << ' ' << n.z() << '\n';
    if (textured) {
        // A usemtl line holds for all faces after it, so untextured faces have to be written
        // before it and textured ones in a second pass.
        for (std::size_t i = 0; i < faceTextured.size() && i < faceVertices.size(); ++i) {
            if (!faceTextured[i]) writeFace(out, *this, i);
        }
        out << "usemtl " << MATERIAL_NAME << "\n";
        for (std::size_t i = 0; i < faceTextured.size() && i < faceVertices.size(); ++i) {
            if (faceTextured[i]) writeFace(out, *this, i);
        }
    } else {
        for (std::size_t i = 0; i < faceVertices.size(); ++i) writeFace(out, *this, i);
    }
    // Closed explicitly because the stream's destructor would drop a late write error silently.
    obj.close();
}

} // namespace reconstruction
