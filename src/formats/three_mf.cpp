/*
 * Builds a model in lib3mf's memory and has lib3mf write it to a file. Both public functions end
 * in Write_Parts, with or without materials. It sets up the model and its unit, then the material
 * group that the parts refer to, then each part's object, geometry, material and build item, and
 * last the thumbnail and the writer. Failed checks the lib3mf results and fills in the error text,
 * and the first failure ends the work with false.
 */
#include "formats/three_mf.h"

#include <Model/COM/NMR_DLLInterfaces.h>

#include "formats/three_mf_thumbnail.h"

#include <vector>

namespace orvex {
namespace {

// Releases a lib3mf object when it goes out of scope.
struct Handle {
  // Null until a lib3mf call fills it through its address, so a handle whose call failed releases
  // nothing. A copied Handle would release the same object twice.
  NMR::PLib3MFBase* object = nullptr;
  ~Handle() {
    if (object != nullptr) NMR::lib3mf_release(object);
  }
};

// True means failure, so calls chain with || and stop at the first bad one; `error` is left alone
// on success. `object` must be the one the call was made on, because lib3mf is asked for that
// object's last error. It is null where no object exists yet.
bool Failed(LIB3MFRESULT result, NMR::PLib3MFBase* object, const char* what,
            std::string* error) {
  if (result == LIB3MF_OK) return false;
  LPCSTR text = nullptr;
  DWORD code = 0;
  if (object != nullptr) NMR::lib3mf_getlasterror(object, &code, &text);
  *error = std::string("3MF ") + what + " failed" +
           (text != nullptr && *text != '\0' ? std::string(": ") + text : "");
  return true;
}

// Sets `object`'s geometry to `mesh`.
bool Set_Geometry(NMR::PLib3MFBase* object, const Mesh& mesh, std::string* error) {
  // The mesh keeps its coordinates and indices in flat arrays of threes, while lib3mf takes an
  // array of structs. The y of vertex 2, for example, is points[7].
  std::vector<NMR::MODELMESHVERTEX> vertices(mesh.Vertex_Count());
  for (size_t v = 0; v < vertices.size(); ++v) {
    for (int a = 0; a < 3; ++a) {
      vertices[v].m_fPosition[a] = mesh.points[3 * v + a];
    }
  }
  std::vector<NMR::MODELMESHTRIANGLE> triangles(mesh.Triangle_Count());
  for (size_t t = 0; t < triangles.size(); ++t) {
    for (int c = 0; c < 3; ++c) {
      // Indices must not be negative: -1 would become 4294967295 here.
      triangles[t].m_nIndices[c] = static_cast<DWORD>(mesh.triangles[3 * t + c]);
    }
  }
  return !Failed(NMR::lib3mf_meshobject_setgeometry(
                     object, vertices.data(), static_cast<DWORD>(vertices.size()),
                     triangles.data(), static_cast<DWORD>(triangles.size())),
                 object, "mesh", error);
}

// The model of `parts`; `colored` gives each part a material.
bool Write_Parts(const std::vector<Model_Part>& parts, bool colored, const std::string& path,
                 std::string* error, const std::vector<uint8_t>* thumbnail_png) {
  // Destroyed in reverse order, so the writer and the materials are released before the model.
  Handle model, materials, writer;
  if (Failed(NMR::lib3mf_createmodel(&model.object), nullptr, "model", error) ||
      Failed(NMR::lib3mf_model_setunit(model.object, NMR::MODELUNIT_MILLIMETER),
             model.object, "unit", error)) {
    return false;
  }
  // lib3mf's id for the material group; a part's material is named by this id and its index in the
  // group.
  DWORD group = 0;
  if (colored &&
      (Failed(NMR::lib3mf_model_addbasematerialgroup(model.object, &materials.object),
              model.object, "material group", error) ||
       Failed(NMR::lib3mf_basematerial_getresourceid(materials.object, &group),
              materials.object, "material group", error))) {
    return false;
  }
  for (const Model_Part& part : parts) {
    // Declared inside the loop so that each part's handles are released before the next part
    // starts.
    Handle object, item, look;
    DWORD material = 0;
    if (Failed(NMR::lib3mf_model_addmeshobject(model.object, &object.object),
               model.object, "object", error) ||
        Failed(NMR::lib3mf_object_setnameutf8(object.object, part.name.c_str()),
               object.object, "name", error) ||
        !Set_Geometry(object.object, *part.mesh, error)) {
      return false;
    }
    // Each part adds its own material, even when two parts share a colour. It is set as the
    // object's default property, so no triangle needs one of its own.
    if (colored &&
        (Failed(NMR::lib3mf_basematerial_addmaterialutf8(materials.object, part.name.c_str(),
                                                         part.color[0], part.color[1],
                                                         part.color[2], &material),
                materials.object, "material", error) ||
         Failed(NMR::lib3mf_object_createdefaultpropertyhandler(object.object, &look.object),
                object.object, "material", error) ||
         Failed(NMR::lib3mf_defaultpropertyhandler_setbasematerial(look.object, group, material),
                look.object, "material", error))) {
      return false;
    }
    // The build item is what places the object in the build; without it the object would only be a
    // resource. The null transform leaves the points where they are.
    if (Failed(NMR::lib3mf_model_addbuilditem(model.object, object.object, nullptr,
                                              &item.object),
               model.object, "build item", error)) {
      return false;
    }
  }
  // Must come before the write below, which puts out the model as it stands then.
  if (thumbnail_png != nullptr && !thumbnail_png->empty() &&
      !Attach_Thumbnail(model.object, *thumbnail_png, error)) {
    return false;
  }
  return !Failed(NMR::lib3mf_model_querywriter(model.object, "3mf", &writer.object),
                 model.object, "writer", error) &&
         !Failed(NMR::lib3mf_writer_writetofileutf8(writer.object, path.c_str()),
                 writer.object, "write", error);
}

}  // namespace

bool Write_3mf(const Mesh& mesh, const std::string& path, std::string* error,
               const std::vector<uint8_t>* thumbnail_png) {
  // The part only borrows `mesh` for this call, and its colour is ignored because `colored` is
  // false.
  return Write_Parts({Model_Part{&mesh, "Orvex model", {}}}, false, path, error,
                     thumbnail_png);
}

bool Write_3mf(const std::vector<Model_Part>& parts, const std::string& path,
               std::string* error, const std::vector<uint8_t>* thumbnail_png) {
  // Each part's `mesh` must be set and stay alive during the call.
  return Write_Parts(parts, true, path, error, thumbnail_png);
}

}  // namespace orvex
