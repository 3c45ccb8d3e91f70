// Model files read back by readers that are not the library's: the
// toolkit's STL, OBJ and PLY readers and lib3mf's, the points joined where
// they are equal, as a slicer joins them.
#ifndef ORVEX_TESTS_READ_BACK_H
#define ORVEX_TESTS_READ_BACK_H

#include <Model/COM/NMR_DLLInterfaces.h>

#include <string>
#include <vector>

#include <vtkCellArray.h>
#include <vtkNew.h>
#include <vtkOBJReader.h>
#include <vtkPLYReader.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkSTLReader.h>
#include <vtkSmartPointer.h>

#include "mesh/mesh.h"
#include "mesh/poly_data.h"

namespace orvex {

// Read_Model picks a reader by the path's extension and hands back a Mesh with its points welded.
// A .3mf file goes through Read_3mf, which copies lib3mf's counts and arrays into a Three_Mf, and
// is then rebuilt as poly data. The other formats come from Read_Poly_Data, and both routes end in
// Mesh_From_Poly_Data.
struct Three_Mf {
  bool read = false;
  DWORD unit = 0;
  int build_items = 0, objects = 0;
  std::vector<NMR::MODELMESHVERTEX> vertices;
  std::vector<NMR::MODELMESHTRIANGLE> triangles;
};

// When the model, the reader or the file fails, read stays false, the counts stay 0 and the arrays
// stay empty.
inline Three_Mf Read_3mf(const std::string& path) {
  using namespace NMR;
  Three_Mf out;
  PLib3MFModel* model = nullptr;
  PLib3MFModelReader* reader = nullptr;
  if (lib3mf_createmodel(&model) != LIB3MF_OK) return out;
  if (lib3mf_model_queryreader(model, "3mf", &reader) == LIB3MF_OK &&
      lib3mf_reader_readfromfileutf8(reader, path.c_str()) == LIB3MF_OK) {
    out.read = true;
    lib3mf_model_getunit(model, &out.unit);
    PLib3MFModelBuildItemIterator* items = nullptr;
    lib3mf_model_getbuilditems(model, &items);
    // The iterator starts before the first item, so it must be advanced before anything is
    // counted; more turns false past the end.
    for (BOOL more = false;
         lib3mf_builditemiterator_movenext(items, &more) == LIB3MF_OK && more;) {
      ++out.build_items;
    }
    lib3mf_release(items);
    PLib3MFModelResourceIterator* meshes = nullptr;
    lib3mf_model_getmeshobjects(model, &meshes);
    for (BOOL more = false;
         lib3mf_resourceiterator_movenext(meshes, &more) == LIB3MF_OK && more;) {
      PLib3MFModelResource* mesh = nullptr;
      lib3mf_resourceiterator_getcurrent(meshes, &mesh);
      ++out.objects;
      // The counts come first because lib3mf fills buffers the caller has already sized. Each mesh
      // overwrites the arrays from index 0, so after several meshes they hold the last one's data,
      // while objects counts them all.
      DWORD vertices = 0, triangles = 0;
      lib3mf_meshobject_getvertexcount(mesh, &vertices);
      lib3mf_meshobject_gettrianglecount(mesh, &triangles);
      out.vertices.resize(vertices);
      out.triangles.resize(triangles);
      lib3mf_meshobject_getvertices(mesh, out.vertices.data(), vertices, nullptr);
      lib3mf_meshobject_gettriangleindices(mesh, out.triangles.data(), triangles,
                                           nullptr);
      lib3mf_release(mesh);
    }
    lib3mf_release(meshes);
  }
  // The reader is still null when the query for it failed.
  if (reader != nullptr) lib3mf_release(reader);
  lib3mf_release(model);
  return out;
}

// The returned smart pointer takes its own reference, so the output outlives the local reader.
template <typename Reader>
vtkSmartPointer<vtkPolyData> Read_Poly_Data(const std::string& path) {
  vtkNew<Reader> reader;
  reader->SetFileName(path.c_str());
  reader->Update();
  return reader->GetOutput();
}

// The model in the file at `path` (by its extension), points joined where
// equal; empty when it cannot be read.
inline Mesh Read_Model(const std::string& path) {
  // The dot is kept, so "part.obj" gives ".obj". The path must contain a dot: without one, substr
  // throws std::out_of_range.
  const std::string extension = path.substr(path.rfind('.'));
  if (extension == ".3mf") {
    const Three_Mf package = Read_3mf(path);
    vtkNew<vtkPoints> points;
    // Points go in by vertex order, so the package's triangle indices serve unchanged as point
    // ids.
    for (const auto& v : package.vertices) points->InsertNextPoint(v.m_fPosition);
    vtkNew<vtkCellArray> cells;
    for (const auto& t : package.triangles) {
      const vtkIdType ids[3] = {t.m_nIndices[0], t.m_nIndices[1], t.m_nIndices[2]};
      cells->InsertNextCell(3, ids);
    }
    vtkNew<vtkPolyData> poly;
    poly->SetPoints(points);
    poly->SetPolys(cells);
    return Mesh_From_Poly_Data(poly, /*weld=*/true);
  }
  const vtkSmartPointer<vtkPolyData> poly =
      extension == ".obj"   ? Read_Poly_Data<vtkOBJReader>(path)
      : extension == ".ply" ? Read_Poly_Data<vtkPLYReader>(path)
                            : Read_Poly_Data<vtkSTLReader>(path);
  return Mesh_From_Poly_Data(poly, /*weld=*/true);
}

}  // namespace orvex

#endif  // ORVEX_TESTS_READ_BACK_H
