#include "ffdc_text.h"

namespace qn_ffdc {

void TextOut::append(std::string_view s) {
  if (cut_) return;
  std::size_t room = cap_ - 1 - len_;
  std::size_t n = s.size();
  if (n > room) {
    n = room;
    cut_ = true;
    // Back off to the start of a character: never keep a partial UTF-8
    // sequence at the end.
    std::size_t k = n;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && n - k < 3) --k;
    if (k < n || (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n = k;
  }
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    buf_[len_++] = (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
  }
  buf_[len_] = '\0';
}

void TextOut::hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n && !cut_; ++i) {
    const char two[2] = {digits[p[i] >> 4], digits[p[i] & 0xf]};
    append(std::string_view(two, 2));
  }
}

}  // namespace qn_ffdc
