// 3MF packages read back through lib3mf, for a picture of what they hold.
#include <Model/COM/NMR_DLLInterfaces.h>

#include <map>
#include <string>
#include <vector>

#include "formats/model_reader.h"

namespace orvex {
namespace {

// Components may hold components; a package that nests deeper than this
// (or refers to itself) is refused rather than followed without end.
constexpr int kMaxDepth = 16;

// Released during unwinding too, which matters here because Check throws from the middle of nested
// calls.
struct Handle {
  NMR::PLib3MFBase* object = nullptr;
  ~Handle() {
    if (object != nullptr) NMR::lib3mf_release(object);
  }
};

// Thrown by Check and Reader and caught in Read_3mf_File, which puts the path before `reason`.
struct Failure {
  std::string reason;
};

// Throws unless the call succeeded, so the code after it can use the results. `object` is the one
// the call was made on, asked for its last error; null when there is none yet, and then the reason
// is `what` alone.
void Check(LIB3MFRESULT result, NMR::PLib3MFBase* object, const char* what) {
  if (result == LIB3MF_OK) return;
  LPCSTR text = nullptr;
  DWORD code = 0;
  if (object != nullptr) NMR::lib3mf_getlasterror(object, &code, &text);
  throw Failure{std::string(what) +
                (text != nullptr && *text != '\0' ? std::string(": ") + text : "")};
}

// A 3MF transform: rows are the images of x, y, z and the translation.
using Transform = NMR::MODELTRANSFORM;

// As indexed here, row r gives output coordinate r and column 3 holds the translation, so ones on
// the diagonal leave points in place.
Transform Identity() {
  Transform t{};
  for (int i = 0; i < 3; ++i) t.m_fFields[i][i] = 1;
  return t;
}

// `inner` then `outer`, as a component inside a placed object.
Transform Compose(const Transform& outer, const Transform& inner) {
  Transform t{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) {
      // The unstored fourth row counts as 0 0 0 1, so the outer translation enters column 3 only.
      // If `outer` doubles and shifts x by 10 and `inner` shifts x by 3, the new shift is 10 + 2 *
      // 3 = 16: x = 1 goes to 4, then 18, which is 2 * 1 + 16.
      double v = c == 3 ? outer.m_fFields[r][3] : 0;
      for (int k = 0; k < 3; ++k) v += outer.m_fFields[r][k] * inner.m_fFields[k][c];
      t.m_fFields[r][c] = static_cast<float>(v);
    }
  }
  return t;
}

// Collects the triangles of all build items into one piece per colour. Object is called for each
// build item, then Finish once, since it moves the pieces out. The model is borrowed and must
// outlive the reader.
class Reader {
 public:
  explicit Reader(NMR::PLib3MFModel* model) : model_(model) {}

  // Adds `object` and, by recursion, what its components refer to. `place` is the whole transform
  // from this object's coordinates to the model's, not just the last step.
  void Object(NMR::PLib3MFModelObjectResource* object, const Transform& place, int depth) {
    // A build item's own object has depth 0, so depth 16 is still followed and 17 throws.
    if (depth > kMaxDepth) throw Failure{"components nest deeper than " + std::to_string(kMaxDepth)};
    BOOL mesh = false, components = false;
    Check(NMR::lib3mf_object_ismeshobject(object, &mesh), object, "object");
    Check(NMR::lib3mf_object_iscomponentsobject(object, &components), object, "object");
    if (mesh) Mesh_Object(object, place);
    if (!components) return;
    DWORD count = 0;
    Check(NMR::lib3mf_componentsobject_getcomponentcount(object, &count), object, "components");
    for (DWORD i = 0; i < count; ++i) {
      Handle component, inner;
      Check(NMR::lib3mf_componentsobject_getcomponent(object, i, &component.object), object,
            "component");
      Transform t = Identity();
      Check(NMR::lib3mf_component_gettransform(component.object, &t), component.object,
            "component");
      Check(NMR::lib3mf_component_getobjectresource(component.object, &inner.object),
            component.object, "component");
      // The component's transform acts first and the placement of its parent after it; swapping
      // the arguments would misplace rotated or scaled parts.
      Object(inner.object, Compose(place, t), depth + 1);
    }
  }

  void Finish(Read_Model* model) {
    // The map runs in ascending key order, so the piece without colour (-1) comes first and the
    // order does not depend on that of the triangles. A package without triangles gives no pieces,
    // and that is not a failure here.
    for (auto& [key, piece] : pieces_) {
      piece.has_colour = key >= 0;
      if (piece.has_colour) {
        // Each cast keeps the low 8 bits: 0xFF8000 gives 255, 128, 0.
        piece.colour = {{static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 8),
                         static_cast<uint8_t>(key)}};
      }
      model->pieces.push_back(std::move(piece));
    }
  }

 private:
  // Packs a colour into 0 to 0xFFFFFF, which leaves negative values free to mean no colour.
  static int64_t Key(BYTE r, BYTE g, BYTE b) {
    return (int64_t{r} << 16) | (int64_t{g} << 8) | b;
  }

  // Returns -1 instead of throwing, so a material that cannot be looked up costs the colour and
  // not the model. Alpha is read because the call gives it, then dropped.
  int64_t Material_Colour(DWORD group, DWORD index) {
    Handle material;
    BYTE r = 0, g = 0, b = 0, a = 0;
    if (NMR::lib3mf_model_getbasematerialbyid(model_, group, &material.object) != LIB3MF_OK ||
        NMR::lib3mf_basematerial_getdisplaycolor(material.object, index, &r, &g, &b, &a) !=
            LIB3MF_OK) {
      return -1;
    }
    return Key(r, g, b);
  }

  // The object's own colour, for triangles without one: -1 when none.
  int64_t Default_Colour(NMR::PLib3MFModelObjectResource* object) {
    Handle handler;
    if (NMR::lib3mf_object_createdefaultpropertyhandler(object, &handler.object) != LIB3MF_OK) {
      return -1;
    }
    // Stays NONE if the query fails, which then ends in -1 below.
    NMR::eModelPropertyType type = NMR::MODELPROPERTYTYPE_NONE;
    NMR::lib3mf_defaultpropertyhandler_getpropertytype(handler.object, &type);
    if (type == NMR::MODELPROPERTYTYPE_BASEMATERIALS) {
      DWORD group = 0, index = 0;
      if (NMR::lib3mf_defaultpropertyhandler_getbasematerial(handler.object, &group, &index) ==
          LIB3MF_OK) {
        return Material_Colour(group, index);
      }
    } else if (type == NMR::MODELPROPERTYTYPE_COLOR) {
      NMR::MODELMESHCOLOR_SRGB c{};
      if (NMR::lib3mf_defaultpropertyhandler_getcolor(handler.object, 0, &c) == LIB3MF_OK) {
        return Key(c.m_Red, c.m_Green, c.m_Blue);
      }
    }
    return -1;
  }

  // Reads the object's mesh whole, then deals its triangles out to the pieces of their colours,
  // with the points placed by `place`.
  void Mesh_Object(NMR::PLib3MFModelMeshObject* object, const Transform& place) {
    DWORD vertex_count = 0, triangle_count = 0;
    Check(NMR::lib3mf_meshobject_getvertexcount(object, &vertex_count), object, "mesh");
    Check(NMR::lib3mf_meshobject_gettrianglecount(object, &triangle_count), object, "mesh");
    // Leaves before any points are added, so loose vertices never make a piece.
    if (triangle_count == 0) return;
    std::vector<NMR::MODELMESHVERTEX> vertices(vertex_count);
    std::vector<NMR::MODELMESHTRIANGLE> triangles(triangle_count);
    DWORD got = 0;
    Check(NMR::lib3mf_meshobject_getvertices(object, vertices.data(), vertex_count, &got),
          object, "mesh");
    Check(NMR::lib3mf_meshobject_gettriangleindices(object, triangles.data(), triangle_count,
                                                    &got),
          object, "mesh");
    const int64_t fallback = Default_Colour(object);
    Handle handler;
    // Not passed to Check: without a handler, all triangles take the object's own colour.
    const bool per_triangle =
        NMR::lib3mf_meshobject_createpropertyhandler(object, &handler.object) == LIB3MF_OK;
    // Each piece takes the points of this object once, when it first needs
    // them: base[key] is where they start in its array.
    std::map<int64_t, int64_t> base;
    for (DWORD t = 0; t < triangle_count; ++t) {
      int64_t key = -1;
      NMR::eModelPropertyType type = NMR::MODELPROPERTYTYPE_NONE;
      if (per_triangle &&
          NMR::lib3mf_propertyhandler_getpropertytype(handler.object, t, &type) == LIB3MF_OK) {
        if (type == NMR::MODELPROPERTYTYPE_BASEMATERIALS) {
          DWORD group = 0, index = 0;
          if (NMR::lib3mf_propertyhandler_getbasematerial(handler.object, t, &group, &index) ==
              LIB3MF_OK) {
            key = Material_Colour(group, index);
          }
        } else if (type == NMR::MODELPROPERTYTYPE_COLOR) {
          NMR::MODELMESH_TRIANGLECOLOR_SRGB c{};
          if (NMR::lib3mf_propertyhandler_getcolor(handler.object, t, &c) == LIB3MF_OK) {
            // A piece has one colour, so the first corner's stands for the whole triangle.
            key = Key(c.m_Colors[0].m_Red, c.m_Colors[0].m_Green, c.m_Colors[0].m_Blue);
          }
        }
      }
      // Reached with -1 when the triangle has no property of these two kinds or its lookup failed.
      // The fallback may be -1 as well, which is the piece without colour.
      if (key < 0) key = fallback;
      // `pieces_` is shared by all objects, so those of one colour merge into one piece, while
      // `base` belongs to this object alone.
      Model_Piece& piece = pieces_[key];
      // The count is taken before this object's points go in. If the piece already holds 8 points,
      // the base is 8 and the object's vertex 2 becomes 10. A later triangle of the same key
      // leaves the entry as it is.
      auto [at, added] = base.emplace(key, static_cast<int64_t>(piece.mesh.Vertex_Count()));
      if (added) {
        // All the object's vertices are copied, used by this colour or not, so one addition
        // converts an index. An object in two colours therefore stores its points twice.
        for (const NMR::MODELMESHVERTEX& v : vertices) {
          for (int r = 0; r < 3; ++r) {
            const float* row = place.m_fFields[r];
            piece.mesh.points.push_back(static_cast<float>(
                double{row[0]} * v.m_fPosition[0] + double{row[1]} * v.m_fPosition[1] +
                double{row[2]} * v.m_fPosition[2] + row[3]));
          }
        }
        // Mesh indices are int32_t; below this limit the cast further down cannot overflow.
        if (piece.mesh.Vertex_Count() >= (std::size_t{1} << 31)) {
          throw Failure{"more than 2^31 points"};
        }
      }
      for (int c = 0; c < 3; ++c) {
        const DWORD index = triangles[t].m_nIndices[c];
        // The index comes from the file, and one past the end would point at another object's
        // vertices or outside the array.
        if (index >= vertex_count) {
          throw Failure{"a triangle names vertex " + std::to_string(index) + " of " +
                        std::to_string(vertex_count)};
        }
        piece.mesh.triangles.push_back(static_cast<int32_t>(at->second + index));
      }
    }
  }

  NMR::PLib3MFModel* model_;
  std::map<int64_t, Model_Piece> pieces_;
};

}  // namespace

bool Read_3mf_File(const std::string& path, Read_Model* model, std::string* error) {
  *model = Read_Model();
  model->format = "3mf";
  try {
    // Released in reverse order, the package last, after the reader and iterator obtained from it.
    Handle package, reader, items;
    Check(NMR::lib3mf_createmodel(&package.object), nullptr, "model");
    Check(NMR::lib3mf_model_queryreader(package.object, "3mf", &reader.object), package.object,
          "reader");
    Check(NMR::lib3mf_reader_readfromfileutf8(reader.object, path.c_str()), reader.object,
          "not a 3MF package Orvex can read");
    Reader read(package.object);
    Check(NMR::lib3mf_model_getbuilditems(package.object, &items.object), package.object,
          "build items");
    BOOL more = false;
    while (NMR::lib3mf_builditemiterator_movenext(items.object, &more) == LIB3MF_OK && more) {
      // An object named by two build items is read twice, once with each placement.
      Handle item, object;
      Check(NMR::lib3mf_builditemiterator_getcurrent(items.object, &item.object), items.object,
            "build item");
      // The build item's transform is the outermost one; those of components are composed inside
      // it.
      Transform place = Identity();
      Check(NMR::lib3mf_builditem_getobjecttransform(item.object, &place), item.object,
            "build item");
      Check(NMR::lib3mf_builditem_getobjectresource(item.object, &object.object), item.object,
            "build item");
      read.Object(object.object, place, 0);
    }
    // Reached only when every item handled by the loop was read without a Failure; the handlers
    // below reset the model, so a failed read leaves no pieces behind.
    read.Finish(model);
  } catch (const Failure& failure) {
    *model = Read_Model();
    *error = "cannot read " + path + ": " + failure.reason;
    return false;
  } catch (const std::bad_alloc&) {
    *model = Read_Model();
    *error = "cannot read " + path + ": out of memory";
    return false;
  }
  return true;
}

}  // namespace orvex
