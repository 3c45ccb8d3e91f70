// Model files read back for a picture: what Orvex writes, what other
// programs write (polygons, colours, byte orders, components), and damaged
// files, each refused with one line.
#include <gtest/gtest.h>

#include <Model/COM/NMR_DLLInterfaces.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "formats/model_file.h"
#include "formats/model_reader.h"
#include "orvex/convert.h"
#include "shapes.h"
#include "support.h"

namespace orvex {
namespace {

using test::TempDir;

// The temporary stream closes at the end of the statement, so the file is complete before a reader
// opens it. Binary mode keeps line ends and zero bytes as given.
void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The corners of every triangle of every piece, in order.
std::vector<std::array<float, 3>> Corners(const Read_Model& model) {
  // Writing out the corners through the indices makes the comparison independent of how a format
  // numbers or repeats its vertices; only the order of triangles and corners counts.
  std::vector<std::array<float, 3>> corners;
  for (const Model_Piece& piece : model.pieces) {
    for (int32_t v : piece.mesh.triangles) {
      // Points are stored as x, y, z in a row, so vertex 5 starts at element 15. The index is
      // widened before it is multiplied.
      const float* p = &piece.mesh.points[3 * size_t(v)];
      corners.push_back({p[0], p[1], p[2]});
    }
  }
  return corners;
}

TEST(Model_Reader, EveryFormatOrvexWritesReadsBackAsItsTriangles) {
  TempDir dir;
  Mesh sphere = test::Sphere(20, 2);
  // i % 3 is the axis, so x moves by -3, y by 4.5 and z by 12. The unequal offsets take away the
  // symmetry that could hide swapped axes.
  for (size_t i = 0; i < sphere.points.size(); ++i) sphere.points[i] += (i % 3) * 7.5f - 3;
  std::vector<std::array<float, 3>> expected;
  for (int32_t v : sphere.triangles) {
    expected.push_back({sphere.points[3 * v], sphere.points[3 * v + 1], sphere.points[3 * v + 2]});
  }
  const struct {
    const char* name;
    Model_Format format;
    bool ascii;
  } cases[] = {{"m.stl", Model_Format::kStl, false}, {"t.stl", Model_Format::kStl, true},
               {"m.obj", Model_Format::kObj, false}, {"m.ply", Model_Format::kPly, false},
               {"m.3mf", Model_Format::k3mf, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    ASSERT_TRUE(Write_Model_File(sphere, c.format, c.ascii, dir / c.name, &error)) << error;
    Read_Model model;
    ASSERT_TRUE(Read_Model_File(dir / c.name, &model, &error)) << error;
    ASSERT_EQ(model.pieces.size(), 1u);
    EXPECT_FALSE(model.pieces[0].has_colour);
    const auto corners = Corners(model);
    // The loop below indexes both lists with one counter, so a different length has to stop the
    // test here.
    ASSERT_EQ(corners.size(), expected.size());
    for (size_t i = 0; i < corners.size(); ++i) {
      // The tolerance grows with the value: near 12.3456 six digits round by up to 0.00005, and
      // about 0.00013 is allowed.
      for (int a = 0; a < 3; ++a) {
        // Text STL keeps six significant digits.
        ASSERT_NEAR(corners[i][a], expected[i][a], 1e-5 * (1 + std::fabs(expected[i][a])))
            << "corner " << i;
      }
    }
  }
}

// Binary encoders for hand-made files.
std::string Big_Endian(const void* value, size_t size) {
  // Reversing the bytes gives big-endian order because the host is taken to be little-endian, as
  // it is in Little, which copies them unchanged. Big<int32_t>(1) gives 00 00 00 01.
  std::string bytes(static_cast<const char*>(value), size);
  std::reverse(bytes.begin(), bytes.end());
  return bytes;
}
// The type sets how many bytes are written, so callers name it where the literal would give
// another width: Big<uint8_t>(4) is one byte, Big(4) would be four.
template <typename T>
std::string Big(T value) { return Big_Endian(&value, sizeof value); }
template <typename T>
std::string Little(T value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); }

// A 3MF of two tetrahedra in two base materials, the second placed through
// a components object moved 100 mm along x.
std::string Coloured_3mf(const std::string& path) {
  using namespace NMR;
  PLib3MFModel* model = nullptr;
  lib3mf_createmodel(&model);
  PLib3MFModelBaseMaterial* group = nullptr;
  lib3mf_model_addbasematerialgroup(model, &group);
  DWORD red = 0, green = 0, group_id = 0;
  lib3mf_basematerial_addmaterialutf8(group, "red", 200, 10, 10, &red);
  lib3mf_basematerial_addmaterialutf8(group, "green", 10, 200, 10, &green);
  lib3mf_basematerial_getresourceid(group, &group_id);
  MODELMESHVERTEX v[4] = {{{0, 0, 0}}, {{10, 0, 0}}, {{0, 10, 0}}, {{0, 0, 10}}};
  // The corners are ordered so that the normals point outwards: {0, 2, 1} is the face in the plane
  // z = 0 and its normal points to -z.
  MODELMESHTRIANGLE t[4] = {{{0, 2, 1}}, {{0, 1, 3}}, {{1, 2, 3}}, {{0, 3, 2}}};
  PLib3MFModelMeshObject* meshes[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    lib3mf_model_addmeshobject(model, &meshes[i]);
    lib3mf_meshobject_setgeometry(meshes[i], v, 4, t, 4);
    PLib3MFDefaultPropertyHandler* handler = nullptr;
    lib3mf_object_createdefaultpropertyhandler(meshes[i], &handler);
    // The material is set as the default of the whole object, not for single triangles, so a
    // reader has to take the colour from the object.
    lib3mf_defaultpropertyhandler_setbasematerial(handler, group_id, i == 0 ? red : green);
    lib3mf_release(handler);
  }
  PLib3MFModelComponentsObject* assembly = nullptr;
  lib3mf_model_addcomponentsobject(model, &assembly);
  // The transform starts as all zeros, so the diagonal has to be set to 1 first; without it the
  // mesh would collapse to a point. Column 3 holds the translation, and x = 10 becomes 110.
  MODELTRANSFORM moved{};
  for (int i = 0; i < 3; ++i) moved.m_fFields[i][i] = 1;
  moved.m_fFields[0][3] = 100;
  PLib3MFModelComponent* component = nullptr;
  // The second mesh gets no build item of its own and is placed only through the assembly. It
  // therefore has to come out once, moved, and not a second time at the origin.
  lib3mf_componentsobject_addcomponent(assembly, meshes[1], &moved, &component);
  PLib3MFModelBuildItem* items[2] = {nullptr, nullptr};
  lib3mf_model_addbuilditem(model, meshes[0], nullptr, &items[0]);
  lib3mf_model_addbuilditem(model, assembly, nullptr, &items[1]);
  PLib3MFModelWriter* writer = nullptr;
  lib3mf_model_querywriter(model, "3mf", &writer);
  lib3mf_writer_writetofileutf8(writer, path.c_str());
  // The model is released last, after the objects that were obtained from it.
  for (PLib3MFBase* o : {writer, static_cast<PLib3MFBase*>(items[0]), items[1], component,
                         assembly, meshes[0], meshes[1], group, model}) {
    lib3mf_release(o);
  }
  return path;
}

TEST(Model_Reader, OtherWritersFilesWithPolygonsColoursAndByteOrders) {
  TempDir dir;
  // The material file must lie in the same folder as m.obj, which names it without a path.
  Write(dir / "colours.mtl", "newmtl red\nKd 1 0 0\nnewmtl blue\nKd 0 0 1.0\n");
  // A float header starting "solid", as some writers leave it.
  std::string solid_stl = "solid but binary" + std::string(64, ' ') + Little<uint32_t>(1);
  // Twelve floats: the normal (0, 0, 1), then the corners (0, 0, 0), (1, 0, 0) and (0, 1, 0). With
  // the two bytes added next they make one 50-byte record, so the file has 84 + 50 = 134 bytes, as
  // its count of 1 demands.
  for (float x : {0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f}) solid_stl += Little(x);
  solid_stl += std::string(2, '\0');
  // The confidence value and the edge element are of no use to a mesh, but their bytes must be
  // stepped over at the right width, or what follows is misread.
  std::string big_ply =
      "ply\nformat binary_big_endian 1.0\ncomment by another program\n"
      "element vertex 4\nproperty double x\nproperty double y\nproperty double z\n"
      "property float confidence\nelement face 1\nproperty list uchar int vertex_indices\n"
      "element edge 1\nproperty int vertex1\nproperty int vertex2\nend_header\n";
  // The bits of v give the corners of a unit square: 0 is (0, 0), 1 is (1, 0), 2 is (0, 1) and 3
  // is (1, 1).
  for (int v = 0; v < 4; ++v) {
    big_ply += Big(double(v & 1)) + Big(double(v >> 1)) + Big(0.0) + Big(0.5f);
  }
  // The order 0, 1, 3, 2 walks round the square; 0, 1, 2, 3 would cross itself. The quad is
  // expected back as two triangles.
  big_ply += Big<uint8_t>(4) + Big<int32_t>(0) + Big<int32_t>(1) + Big<int32_t>(3) + Big<int32_t>(2);
  big_ply += Big<int32_t>(0) + Big<int32_t>(1);
  std::string vertex_colour_ply =
      "ply\r\nformat binary_little_endian 1.0\r\nelement vertex 4\r\nproperty float x\r\n"
      "property float y\r\nproperty float z\r\nproperty uchar red\r\nproperty uchar green\r\n"
      "property uchar blue\r\nelement face 2\r\nproperty list uchar uint vertex_index\r\n"
      "end_header\r\n";
  for (int v = 0; v < 4; ++v) {
    vertex_colour_ply += Little(float(v & 1)) + Little(float(v >> 1)) + Little(0.f);
    // The length is passed because the colours contain zero bytes, at which a plain literal would
    // end. Vertices 0 and 1 are red, 2 and 3 green.
    vertex_colour_ply += v < 2 ? std::string("\xff\x00\x00", 3) : std::string("\x00\xff\x00", 3);
  }
  // Triangle 0 1 2 has two red corners and triangle 2 1 3 two green ones. Each is expected whole
  // under that colour, with no blended third colour.
  vertex_colour_ply += Little<uint8_t>(3) + Little<uint32_t>(0) + Little<uint32_t>(1) + Little<uint32_t>(2);
  vertex_colour_ply += Little<uint8_t>(3) + Little<uint32_t>(2) + Little<uint32_t>(1) + Little<uint32_t>(3);

  struct Piece {
    std::array<uint8_t, 3> colour;
    bool has_colour;
    size_t triangles;
  };
  // Pieces are compared by position, so their order is part of the expectation. In m.obj the face
  // with the unknown material comes last but its uncoloured piece first, and -4 among four
  // vertices means vertex 1. In m.ply both faces share a colour and merge into one piece of 2 + 1
  // triangles. "named-anything" has no extension, so its format must be found from the content.
  const struct {
    const char* name;
    std::string bytes;
    const char* format;
    std::vector<Piece> pieces;
  } cases[] = {
      {"m.obj",
       "# another program\nmtllib colours.mtl\no part\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
       "vt 0 0\nvn 0 0 1\nusemtl red\nf 1/1/1 2/1/1 3/1/1 4/1/1\nusemtl blue\nf -4//1 -2//1 -1//1\n"
       "usemtl nothing-known\nf 1 2 3\n",
       "obj",
       {{{0, 0, 0}, false, 1}, {{255, 0, 0}, true, 2}, {{0, 0, 255}, true, 1}}},
      {"m.ply",
       "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
       "property float z\nelement face 2\nproperty list uchar int vertex_indices\n"
       "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n"
       "0 0 0\n1 0 0\n1 1 0\n0 1 0\n4 0 1 2 3 10 20 30\n3 0 2 1 10 20 30\n",
       "ply",
       {{{10, 20, 30}, true, 3}}},
      {"big.ply", big_ply, "ply", {{{0, 0, 0}, false, 2}}},
      {"colour.ply", vertex_colour_ply, "ply", {{{255, 0, 0}, true, 1}, {{0, 255, 0}, true, 1}}},
      {"solid.stl", solid_stl, "stl", {{{0, 0, 0}, false, 1}}},
      {"named-anything", "solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
                         "vertex 0 1 0\nendloop\nendfacet\nendsolid x\n",
       "stl", {{{0, 0, 0}, false, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(dir / c.name, c.bytes);
    Read_Model model;
    std::string error;
    ASSERT_TRUE(Read_Model_File(dir / c.name, &model, &error)) << error;
    EXPECT_STREQ(model.format, c.format);
    ASSERT_EQ(model.pieces.size(), c.pieces.size());
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(model.pieces[i].has_colour, c.pieces[i].has_colour) << i;
      // The colour of an uncoloured piece is only a filler in the table and is not compared.
      if (c.pieces[i].has_colour) EXPECT_EQ(model.pieces[i].colour, c.pieces[i].colour) << i;
      EXPECT_EQ(model.pieces[i].mesh.Triangle_Count(), c.pieces[i].triangles) << i;
    }
  }

  Read_Model model;
  std::string error;
  ASSERT_TRUE(Read_Model_File(Coloured_3mf(dir / "two.3mf"), &model, &error)) << error;
  ASSERT_EQ(model.pieces.size(), 2u);
  // The pieces are told apart by colour, so this check does not depend on their order.
  for (const Model_Piece& piece : model.pieces) {
    ASSERT_TRUE(piece.has_colour);
    EXPECT_EQ(piece.mesh.Triangle_Count(), 4u);
    const bool moved = piece.colour == std::array<uint8_t, 3>{10, 200, 10};
    EXPECT_TRUE(moved || piece.colour == (std::array<uint8_t, 3>{200, 10, 10}));
    // This is the least of all coordinates, not of x alone. It is 0 for the moved piece too, since
    // its y and z still reach 0, which shows that only x was shifted.
    const float low_x = *std::min_element(piece.mesh.points.begin(), piece.mesh.points.end());
    // The first vertex was written at the origin, so its x is the translation itself.
    EXPECT_EQ(piece.mesh.points[0], moved ? 100.f : 0.f);
    EXPECT_EQ(low_x, 0.f);
  }
}

TEST(Model_Reader, DamagedFilesAreRefusedWithOneLine) {
  TempDir dir;
  // After the 80-byte header and the count, 120 bytes hold two whole 50-byte records and 20 bytes
  // over, hence "holds 2" in the message.
  std::string stl = std::string(80, 'x') + Little<uint32_t>(1000) + std::string(120, '\0');
  // `says` is a fragment of the expected message. Corner numbers in messages count from 1, so
  // index 5 in face.ply is reported as vertex 6, while a negative OBJ index is shown as written.
  // In list.ply the count byte 0xff asks for 255 corners, 1020 bytes, and only 8 follow.
  const struct {
    const char* name;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"empty.stl", "", "shorter than a binary STL's header"},
      {"cut.stl", stl, "counts 1000 triangles, the file holds 2"},
      {"cut-text.stl", "solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\n", "cut short inside a facet"},
      {"bad-vertex.stl", "solid x\nfacet\nvertex 0 zero 0\n", "line 3: a vertex needs three numbers"},
      {"beyond.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n", "names vertex 4 of 3"},
      {"zero.obj", "v 0 0 0\nf 0 1 2\n", "line 2: a face's corner '0'"},
      {"before.obj", "v 0 0 0\nf -2 1 1\n", "names vertex -2 of 1"},
      {"nothing.obj", "v 0 0 0\nv 1 0 0\n", "no faces"},
      {"short.ply",
       "ply\nformat binary_little_endian 1.0\nelement vertex 1000000\nproperty float x\n"
       "property float y\nproperty float z\nend_header\n" + std::string(24, '\0'),
       "header counts more than it holds"},
      {"list.ply",
       "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\n"
       "property float y\nproperty float z\nelement face 1\nproperty list uchar int vertex_indices\n"
       "end_header\n" + std::string(36, '\0') + "\xff" + std::string(8, '\0'),
       "cut short"},
      {"open.ply", "ply\nformat ascii 1.0\nelement vertex 1\n", "without end_header"},
      {"type.ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float128 x\nend_header\n",
       "line 4: a property the PLY format does not define"},
      {"word.ply",
       "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
       "property float z\nend_header\nseven 0 0\n",
       "'seven' is not a number"},
      {"face.ply",
       "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
       "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
       "0 0 0\n3 0 0 5\n",
       "names vertex 6 of 1"},
      {"not.ply", "PLY\n", "does not start with 'ply'"},
      {"zip.3mf", std::string("PK\x03\x04", 4) + std::string(100, '\x01'), "not a 3MF package"},
      {"plain.3mf", "text", "not a zip file"},
      {"notes.txt", "hello\n", "not a model file Orvex reads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(dir / c.name, c.bytes);
    Read_Model model;
    std::string error;
    EXPECT_FALSE(Read_Model_File(dir / c.name, &model, &error));
    // A refusal must leave no half-read pieces behind for the caller to draw.
    EXPECT_TRUE(model.pieces.empty());
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the path.
    EXPECT_EQ(error.rfind("cannot read " + (dir / c.name) + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  Read_Model model;
  std::string error;
  EXPECT_FALSE(Read_Model_File(dir / "missing.stl", &model, &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

// The C interface's pictures: a mesh of the caller's, a model file, a PNG.
TEST(Model_Reader, PicturesThroughTheCInterface) {
  TempDir dir;
  const Mesh sphere = test::Sphere(10, 2);
  orvex_render_part part{};
  // The part only points into the sphere's arrays, so the sphere has to outlive every call that
  // uses it.
  part.vertices = sphere.points.data();
  part.vertex_count = sphere.Vertex_Count();
  part.triangles = sphere.triangles.data();
  part.triangle_count = sphere.Triangle_Count();
  orvex_render_options options;
  // The defaults have to be filled in before single fields are changed; the call also sets `size`,
  // which the "options not set up" case below spoils.
  orvex_render_options_init(&options);
  options.views = "anterior,oblique";
  options.view_size = 40;
  orvex_image image{};
  char message[256] = "";
  ASSERT_EQ(orvex_render(&part, 1, &options, &image, message, sizeof message), ORVEX_OK)
      << message;
  // Two views of 40 pixels stand side by side: 2 * 40 = 80 wide and 40 high.
  EXPECT_EQ(image.width, 80);
  EXPECT_EQ(image.height, 40);
  ASSERT_EQ(orvex_write_png(&image, (dir / "p.png").c_str(), message, sizeof message), ORVEX_OK);
  // A PNG file starts with one non-text byte, so the letters are looked for from position 1.
  EXPECT_EQ(test::Read_File(dir / "p.png").compare(1, 3, "PNG"), 0);
  // The image is used again below, so its pixels are freed first; the null pointer also marks it
  // as having none.
  orvex_free_image(&image);
  EXPECT_EQ(image.rgb, nullptr);

  std::string error;
  ASSERT_TRUE(Write_Model_File(sphere, Model_Format::kPly, false, dir / "m.ply", &error));
  ASSERT_EQ(orvex_render_file((dir / "m.ply").c_str(), &options, &image, message, sizeof message),
            ORVEX_OK)
      << message;
  EXPECT_EQ(image.width, 80);
  EXPECT_GT(image.height, 40);  // the caption naming the file
  orvex_free_image(&image);

  Write(dir / "bad.obj", "v 0 0 0\nf 1 2 3\n");
  // From here on the part is empty. The case with the wrong options uses it too and still expects
  // the argument error, so the options must be checked before the triangles.
  part.triangle_count = 0;
  orvex_render_options wrong = options;
  wrong.size = 3;
  // The calls run while the table is being built, from top to bottom, and share one image and one
  // message. The PNG case relies on the failed calls before it having left the image without
  // pixels; the loop below only compares the results.
  const struct {
    const char* what;
    orvex_status status;
    orvex_status expected;
  } cases[] = {
      {"no triangles", orvex_render(&part, 1, &options, &image, message, sizeof message),
       ORVEX_ERROR_EMPTY},
      {"options not set up", orvex_render(&part, 1, &wrong, &image, message, sizeof message),
       ORVEX_ERROR_ARGUMENT},
      {"damaged file",
       orvex_render_file((dir / "bad.obj").c_str(), &options, &image, message, sizeof message),
       ORVEX_ERROR_INPUT},
      {"no pixels", orvex_write_png(&image, (dir / "q.png").c_str(), message, sizeof message),
       ORVEX_ERROR_ARGUMENT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status, c.expected) << c.what;
  }
  EXPECT_EQ(image.rgb, nullptr);
  // A refused image must not leave an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "q.png"));
}

}  // namespace
}  // namespace orvex
