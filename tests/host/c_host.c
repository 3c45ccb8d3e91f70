/* Usage: c_host DICOM_DIR OUTPUT_FILE. Lists the series, converts the
   default one with the defaults and prints one line per step. */
#include <orvex/convert.h>

#include <stdio.h>

int main(int argc, char** argv) {
  orvex_series* series = NULL;
  size_t count = 0;
  char message[256];
  orvex_convert_options options;
  orvex_report report;
  orvex_status status;
  if (argc != 3) return 2;
  status = orvex_list_series(argv[1], &series, &count, message, sizeof message);
  printf("list=%d count=%zu\n", (int)status, count);
  orvex_free_series(series);

  orvex_convert_options_init(&options);
  orvex_report_init(&report);
  status = orvex_convert(argv[1], argv[2], &options, &report);
  printf("convert=%d closed=%d triangles=%lld\n", (int)status, report.closed,
         (long long)report.triangles);
  return 0;
}
