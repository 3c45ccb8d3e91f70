// Direct access to the cells of a surface made of triangles alone.
#ifndef ORVEX_MESH_TRIANGLE_CELLS_H
#define ORVEX_MESH_TRIANGLE_CELLS_H

#include <vtkCellArray.h>
#include <vtkTypeInt32Array.h>
#include <vtkTypeInt64Array.h>

namespace orvex {

// Calls visit(offsets, connectivity) with the arrays of `cells` in the type
// they are stored in (32- or 64-bit ids) and returns what it returns.
template <typename Visit>
auto Visit_Cells(vtkCellArray* cells, Visit&& visit) {
  return cells->IsStorage64Bit()
             ? visit(cells->GetOffsetsArray64(), cells->GetConnectivityArray64())
             : visit(cells->GetOffsetsArray32(), cells->GetConnectivityArray32());
}

// True when every cell has exactly three points: the offsets are then 0, 3,
// 6, ... and triangle t is connectivity[3t .. 3t+2].
template <typename Ids>
bool Triangles_Alone(Ids* offsets, Ids* connectivity) {
  const vtkIdType cells = offsets->GetNumberOfValues() - 1;
  if (cells < 0) return connectivity->GetNumberOfValues() == 0;
  if (connectivity->GetNumberOfValues() != 3 * cells) return false;
  const auto* o = offsets->GetPointer(0);
  for (vtkIdType c = 0; c <= cells; ++c) {
    if (o[c] != 3 * c) return false;
  }
  return true;
}

}  // namespace orvex

#endif  // ORVEX_MESH_TRIANGLE_CELLS_H
