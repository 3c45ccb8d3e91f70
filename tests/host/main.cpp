#include <orvex.h>

#include <cstdio>

// Usage: host DICOM_DIR OUT_DIR NAME; prints the call's result.
int main(int argc, char** argv) {
  if (argc != 4) return 2;
  int status = 7;
  const bool written = Orvex(argv[1], argv[2], argv[3], true, 0, &status);
  std::printf("result=%d status=%d\n", written ? 1 : 0, status);
  return 0;
}
