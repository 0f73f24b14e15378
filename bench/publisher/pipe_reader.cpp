// The reading end of the pipe benchmark: "rows" reads records with the
// publisher programs' stream reader, "bare" reads and discards the bytes.
// Both end at the end of their input.
#include <unistd.h>

#include <cstring>
#include <vector>

#include "publisher/PubStreamReader.h"
#include "publisher/pub_msg.h"

int main(int argc, char** argv) {
  publisher_setStdoutTrace(false);
  if (argc > 1 && std::strcmp(argv[1], "bare") == 0) {
    std::vector<unsigned char> buffer(PubStreamReader::kReadSize);
    while (::read(0, buffer.data(), buffer.size()) > 0) {
    }
    return 0;
  }
  PubStreamReader reader = PubStreamReader::ofDescriptor(0);
  static ixo_evt_table_row_t row;
  long n = 0;
  while (reader.next(&row)) ++n;
  return n > 0 ? 0 : 1;
}
