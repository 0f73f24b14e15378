#include "cu_iconv.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qn/mutex.h"

struct cu_iconv {
  iconv_t cd;
  // iconv descriptors keep shift state between calls: one conversion at a
  // time per converter.
  qn::Mutex mutex;
};

namespace {

constexpr char kUtf8[] = "UTF-8";

int mapOpenError(int err) {
  switch (err) {
    case ENOMEM:
      return CU_ENOMEM;
    case EMFILE:
    case ENFILE:
      return CU_ERESOURCE;
    case EINVAL:
      return CU_ENOTSUPPORTED;
    default:
      return CU_ERESOURCE;
  }
}

}  // namespace

extern "C" int cu_iconv_open(const char* codeset, int flags, cu_iconv_t** cv) {
  if (cv != nullptr) *cv = nullptr;
  if (cv == nullptr || codeset == nullptr || *codeset == '\0') return CU_EINVAL;
  const char* from;
  const char* to;
  if (flags == CU_ICONV_SYS_TO_UTF8) {
    from = codeset;
    to = kUtf8;
  } else if (flags == CU_ICONV_UTF8_TO_SYS) {
    from = kUtf8;
    to = codeset;
  } else {
    return CU_EINVAL;
  }
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return mapOpenError(errno);
  auto* c = new (std::nothrow) cu_iconv;
  if (c == nullptr) {
    iconv_close(cd);
    return CU_ENOMEM;
  }
  c->cd = cd;
  *cv = c;
  return CU_OK;
}

extern "C" void cu_iconv_close(cu_iconv_t* cv) {
  if (cv == nullptr) return;
  iconv_close(cv->cd);
  delete cv;
}

extern "C" int cu_iconv_str(cu_iconv_t* cv, const char* in, char** out) {
  if (cv == nullptr || in == nullptr || out == nullptr) return CU_EINVAL;
  size_t inLeft = std::strlen(in);
  // Four output bytes per input byte cover every conversion to UTF-8 from a
  // single-byte set; the buffer grows when that is not enough.
  size_t cap = inLeft * 4 + 16;
  char* buf = static_cast<char*>(malloc(cap));
  if (buf == nullptr) return CU_ENOMEM;
  qn::MutexLock lock(cv->mutex);
  iconv(cv->cd, nullptr, nullptr, nullptr, nullptr);
  char* inPtr = const_cast<char*>(in);
  size_t used = 0;
  bool flushing = false;
  while (true) {
    char* outPtr = buf + used;
    size_t outLeft = cap - used - 1;  // room for the terminator
    size_t r = flushing ? iconv(cv->cd, nullptr, nullptr, &outPtr, &outLeft)
                        : iconv(cv->cd, &inPtr, &inLeft, &outPtr, &outLeft);
    used = static_cast<size_t>(outPtr - buf);
    if (r != static_cast<size_t>(-1)) {
      if (flushing) break;
      flushing = true;  // write the shift sequence that ends the text, if any
      continue;
    }
    if (errno != E2BIG) {
      free(buf);
      return errno == ENOMEM ? CU_ENOMEM : CU_EINVAL;
    }
    size_t newCap = cap * 2;
    char* bigger = static_cast<char*>(realloc(buf, newCap));
    if (bigger == nullptr) {
      free(buf);
      return CU_ENOMEM;
    }
    buf = bigger;
    cap = newCap;
  }
  buf[used] = '\0';
  *out = buf;
  return CU_OK;
}
