// A publisher program for the tests: it writes the descriptors it holds
// ("fds 0 1 2 ...") and then one line per record it reads from its standard
// input ("row <column 6>") into the file its first argument names. With a
// second argument "noread" it reads nothing and waits for its end.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "publisher/PubData.h"
#include "publisher/PubStreamReader.h"
#include "publisher/pub_msg.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  publisher_setStdoutTrace(false);
  std::string fds = "fds";
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      fds += " ";
      fds += e->d_name;
    }
    ::closedir(d);
  }
  auto note = [&](const std::string& line) {
    if (FILE* f = std::fopen(argv[1], "a")) {
      std::fprintf(f, "%d %s\n", static_cast<int>(::getpid()), line.c_str());
      std::fclose(f);
    }
  };
  note(fds);
  if (argc > 2 && std::strcmp(argv[2], "noread") == 0) {
    ::pause();
    return 0;
  }
  PubStreamReader reader = PubStreamReader::ofDescriptor(0);
  ixo_evt_table_row_t row;
  while (reader.next(&row)) note("row " + std::to_string(PubData::getQXTTableRowIntVal(&row, 6)));
  note("end");
  return 0;
}
