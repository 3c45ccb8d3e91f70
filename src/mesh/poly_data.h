// Between the toolkit's polygon data and the model stages' mesh.
#ifndef ORVEX_MESH_POLY_DATA_H
#define ORVEX_MESH_POLY_DATA_H

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include "mesh/mesh.h"

namespace orvex {

// The triangles of `poly` (other cells are left out) as a mesh. With `weld`,
// points at the same float position become one vertex, as a surface read
// from an STL file or joined from pieces needs; without, the points are kept
// as they are. Unused points are dropped either way.
Mesh Mesh_From_Poly_Data(vtkPolyData* poly, bool weld);

// The mesh as polygon data: float points and triangle cells, in order.
vtkSmartPointer<vtkPolyData> Poly_Data_From_Mesh(const Mesh& mesh);

}  // namespace orvex

#endif  // ORVEX_MESH_POLY_DATA_H
