#include "morvane/shell/DebugMem.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "morvane/shell/DaemonTrace.h"
#include "moxa_base/CTraceManager.h"

std::atomic<std::int32_t> memchunks{0};

namespace {
constexpr int kLineBytes = 70;
constexpr const char* kDumpMemTag = "dump_mem";
constexpr const char* kNoBuffer = "(null)";

// Lines past this many would be cut from the text anyway: formatting stops
// there, which also keeps the buffer size far from overflow for any length.
constexpr int kMaxLines = static_cast<int>(kDumpMemMaxText / 65) + 1;

// Writes the dump of `lines` lines into buf (lines * kLineBytes bytes, each
// line takes at most 65 and the text its terminator). Returns its length.
std::size_t formatInto(char* buf, std::size_t cap, const unsigned char* data, int len, int lines) {
  std::size_t pos = 0;
  auto put = [&](const char* fmt, unsigned v) {
    const int n = std::snprintf(buf + pos, cap - pos, fmt, v);
    if (n > 0) pos += std::min(static_cast<std::size_t>(n), cap - pos - 1);
  };
  auto putc = [&](char c) {
    if (pos + 1 < cap) buf[pos++] = c;
  };
  for (int line = 0; line < lines; ++line) {
    const unsigned char* first = data + line * 16;
    const int inLine = len - line * 16 < 16 ? len - line * 16 : 16;
    put("%08X ", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(first)));
    for (int k = 0; k < 16; ++k) {
      if (k % 4 == 0) putc(' ');
      if (k < inLine) {
        put("%02X", first[k]);
      } else {
        putc(' ');
        putc(' ');
      }
    }
    putc(' ');
    putc('|');
    for (int k = 0; k < inLine; ++k) {
      const unsigned char c = first[k];
      putc(c < 128 && std::isprint(c) ? static_cast<char>(c) : '.');
    }
    putc('|');
    putc('\n');
  }
  buf[pos] = '\0';
  return pos;
}
}  // namespace

void vrk_comm_malloc(void** out, int size, const char*) {
  *out = size < 0 ? nullptr : new char[static_cast<std::size_t>(size)];
  if (*out != nullptr) memchunks.fetch_add(1, std::memory_order_relaxed);
}

void vrk_comm_free(char* p) {
  delete[] p;
  memchunks.fetch_sub(1, std::memory_order_relaxed);
}

std::string formatMemDump(const char* data, int len) {
  if (data == nullptr || len <= 0) return std::string();
  int lines = len / 16 + (len % 16 != 0 ? 1 : 0);
  if (lines > kMaxLines) lines = kMaxLines;
  const std::size_t cap = static_cast<std::size_t>(lines) * kLineBytes;
  void* mem = nullptr;
  vrk_comm_malloc(&mem, static_cast<int>(cap), kDumpMemTag);
  if (mem == nullptr) return kNoBuffer;
  char* buf = static_cast<char*>(mem);
  const std::size_t n = formatInto(buf, cap, reinterpret_cast<const unsigned char*>(data), len, lines);
  std::string text(buf, n < kDumpMemMaxText ? n : kDumpMemMaxText);
  vrk_comm_free(buf);
  return text;
}

void dump_mem(const char* data, int len) {
  // A zero-length dump has no buffer to write into: record nothing.
  if (data == nullptr || len <= 0) return;
  const std::string text = formatMemDump(data, len);
  if (moxa_base::CTraceComponent* tr = pTrace) tr->recordString(kCatInfo, 1, kTpDumpMem, "%s", text.c_str());
}
