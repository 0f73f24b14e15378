// qn-mkdeck: writes a logic-deck file for the rules engine.
//
//   qn-mkdeck [--r3] [--stamp TEXT] [--big-endian] OUTPUT
//
// --r3 writes logic level 3 (the "ZENOR_LOGIC_R3.QXT" deck), otherwise
// level 1. The stamp defaults to the deck's name. The file is written
// beside OUTPUT and renamed into place, so a reader never sees half a deck.
// Exit status: 0 written, 1 usage, 2 the file could not be written.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ixo_qxt.h"

namespace {

constexpr const char* kUsage = "usage: qn-mkdeck [--r3] [--stamp TEXT] [--big-endian] OUTPUT\n";
constexpr const char* kStampBase = "ZENOR_LOGIC";
constexpr const char* kStampR3 = "ZENOR_LOGIC_R3";

bool writeAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int writeDeck(const std::string& path, const void* data, size_t len) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "qn-mkdeck: cannot create %s: %s\n", tmp.c_str(), std::strerror(errno));
    return 2;
  }
  bool ok = writeAll(fd, static_cast<const unsigned char*>(data), len) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    std::fprintf(stderr, "qn-mkdeck: cannot write %s: %s\n", path.c_str(), std::strerror(err));
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool r3 = false;
  bool big = false;
  const char* stamp = nullptr;
  const char* output = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--r3") {
      r3 = true;
    } else if (a == "--big-endian") {
      big = true;
    } else if (a == "--stamp" && i + 1 < argc) {
      stamp = argv[++i];
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!a.empty() && a[0] != '-' && output == nullptr) {
      output = argv[i];
    } else {
      std::fputs(kUsage, stderr);
      return 1;
    }
  }
  if (output == nullptr) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  if (stamp == nullptr) stamp = r3 ? kStampR3 : kStampBase;

  ixo_qxt_writer_t* w =
      ixo_qxt_createWriter(IXO_QXT_KIND_LOGIC_DECK, big ? IXO_BYTE_ORDER_BIG : IXO_BYTE_ORDER_LITTLE);
  void* buf = nullptr;
  size_t len = 0;
  bool built = w != nullptr && ixo_qxt_addTextSection(w, IXO_QXT_SEC_STAMP, stamp) == 0 &&
               ixo_qxt_addU32Section(w, IXO_QXT_SEC_LEVEL,
                                     r3 ? IXO_QXT_LOGIC_LEVEL_R3 : IXO_QXT_LOGIC_LEVEL_BASE) == 0 &&
               ixo_qxt_finish(w, &buf, &len) == 0;
  ixo_qxt_deleteWriter(w);
  if (!built) {
    std::fprintf(stderr, "qn-mkdeck: cannot build the deck\n");
    return 2;
  }
  int rc = writeDeck(output, buf, len);
  ixo_free(buf);
  return rc;
}
