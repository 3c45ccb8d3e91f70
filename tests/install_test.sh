#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds a host against the installed
# package and calls Orvex through it, on an empty folder and on a generated
# phantom, and a plain C host through the C interface. Also checks that the
# library exports the Orvex call and the C interface's functions, nothing else.
set -euo pipefail
build=$1 source=$2 phantom_tool=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
library=$(ls "$scratch"/prefix/lib*/liborvex.so)
exported=$(nm -D --defined-only "$library" | awk '{print $3}' | sort | tr '\n' ' ')
expected="_Z5OrvexNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES4_S4_biPi \
orvex_check_options orvex_convert orvex_convert_options_init orvex_free_image orvex_free_mesh \
orvex_free_series orvex_free_structures orvex_last_message orvex_list_series orvex_list_structures \
orvex_preset orvex_preset_count orvex_render orvex_render_file \
orvex_render_options_init orvex_report_free orvex_report_init orvex_report_json \
orvex_series_json orvex_stage_name orvex_status_text orvex_structure_at \
orvex_structure_count orvex_structures_json orvex_surface orvex_write_png \
orvex_write_report "
if [ "$exported" != "$expected" ]; then
  echo "unexpected exports: $exported"; exit 1
fi
test -f "$scratch/prefix/include/orvex.h"
test -f "$scratch/prefix/include/orvex/convert.h"
test -x "$scratch/prefix/bin/orvex"

cmake -S "$source/tests/host" -B "$scratch/host" \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/host" >/dev/null

# An empty folder: the call runs through and reports that nothing was written.
mkdir "$scratch/empty"
out=$("$scratch/host/host" "$scratch/empty" "$scratch/out" model | tail -n 1)
[ "$out" = "result=0 status=7" ] || { echo "empty folder: $out"; exit 1; }
test -f "$scratch/out/logFile.txt"

series="$scratch/series"
"$phantom_tool" --columns 48 --rows 48 --slices 16 --pixel-spacing 5 \
  --slice-spacing 12 "$series" >/dev/null
out=$("$scratch/host/host" "$series" "$scratch/out" model | tail -n 1)
[ "$out" = "result=1 status=7" ] || { echo "series: $out"; exit 1; }
test -s "$scratch/out/model.stl"

out=$("$scratch/host/c_host" "$series" "$scratch/out/model.3mf")
{ echo "$out" | grep -qx 'list=0 count=1' &&
  echo "$out" | grep -qE '^convert=0 closed=1 triangles=[1-9][0-9]*$'; } ||
  { echo "C host: $out"; exit 1; }
test -s "$scratch/out/model.3mf"
echo "installed package works"
