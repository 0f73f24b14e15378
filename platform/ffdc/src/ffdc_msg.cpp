// fc_mk_syslog_msg_1: the system-log text of an error-log template.
#include <nl_types.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ffdc.h"
#include "ffdc_text.h"
#include "qn/text_escape.h"

namespace {

using qn_ffdc::TextOut;

// Details beyond this many are not shown: a template table is program data,
// but a wrong count must not walk far past the table.
constexpr int kMaxDetails = 64;

// Never returns null: a null default becomes an empty text, and the default is also handed to
// catgets, which gives it back when the catalogue lacks the message. A catalogue that did not open
// or a number below 1 skips the lookup.
const char* catalogueText(nl_catd catd, int32_t set, int32_t msg, const char* fallback) {
  const char* text = fallback != nullptr ? fallback : "";
  if (catd == reinterpret_cast<nl_catd>(-1) || catd == nullptr || set < 1 || msg < 1) return text;
  const char* found = catgets(catd, set, msg, text);
  return found != nullptr ? found : text;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\0'; }

void appendLabel(TextOut& out, const char* label) {
  // A label that begins with ';' or ',' joins the value before it directly: "My node number = 1"
  // followed by "; Master node number = " gives "= 1; Master node number = ". An empty label still
  // gets the blank, which then parts two values.
  if (out.size() > 0 && !isBlank(out.last()) && label[0] != ';' && label[0] != ',') out.append(" ");
  out.append(label);
  std::size_t n = std::strlen(label);
  if (n == 0) return;
  char end = label[n - 1];
  if (isBlank(end)) return;
  // "Resource name" becomes "Resource name: ", while "Forced OpState:" gets just the blank.
  out.append(end == ':' || end == '=' ? " " : ": ");
}

void appendValue(TextOut& out, int32_t type, const unsigned char* p, std::size_t n, std::size_t declared) {
  if (type == FC_ERROR_DETAIL_ALPHA) {
    // The search stays within the n bytes given, so the data need not end in a zero.
    const void* zero = std::memchr(p, '\0', n);
    std::size_t len = zero != nullptr ? static_cast<const unsigned char*>(zero) - p : n;
    // A line break parts the fields of one detail (a name, then a state);
    // each field is escaped as in every other log, since names come from
    // outside.
    const std::string_view all(reinterpret_cast<const char*>(p), len);
    std::size_t from = 0;
    for (;;) {
      const std::size_t nl = all.find('\n', from);
      out.append(qn::escapeText(
          all.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from)));
      if (nl == std::string_view::npos) break;
      out.append(" ");
      from = nl + 1;
    }
    return;
  }
  // A number needs all its declared bytes and a width of 1, 2, 4 or 8. Anything else falls through
  // to hexadecimal: a 4-byte detail with just 01 02 03 left shows as 0x010203.
  if (type == FC_ERROR_DETAIL_DEC && n == declared && (n == 1 || n == 2 || n == 4 || n == 8)) {
    char num[24];
    int64_t v = 0;
    switch (n) {
      case 1: {
        int8_t x;
        // Details are packed without padding, so a value may start at any address; memcpy avoids
        // an unaligned read.
        std::memcpy(&x, p, 1);
        v = x;
        break;
      }
      case 2: {
        int16_t x;
        std::memcpy(&x, p, 2);
        v = x;
        break;
      }
      case 4: {
        int32_t x;
        std::memcpy(&x, p, 4);
        v = x;
        break;
      }
      default:
        std::memcpy(&v, p, 8);
        break;
    }
    std::snprintf(num, sizeof num, "%" PRId64, v);
    out.append(num);
    return;
  }
  out.append("0x");
  out.hex(p, n);
}

}  // namespace

extern "C" int fc_mk_syslog_msg_1(const fc_error_template_t* tmpl, const void* detail_data, int detail_len,
                                  char* buf, int buf_len, nl_catd catd) {
  if (buf == nullptr || buf_len < 1) return FC_EINVAL;
  // TextOut writes a terminating zero at once, so the buffer is checked before this line and the
  // template after it: a null template leaves an empty text, not old bytes.
  TextOut out(buf, std::min<std::size_t>(static_cast<std::size_t>(buf_len), FC_MAX_SYSLOG_MSG));
  if (tmpl == nullptr) return FC_EINVAL;

  if (tmpl->error_label != nullptr && tmpl->error_label[0] != '\0') {
    out.append(tmpl->error_label);
    out.append(": ");
  }
  out.append(catalogueText(catd, tmpl->desc_set_number, tmpl->desc_msg_number, tmpl->desc_default_msg));

  const auto* data = static_cast<const unsigned char*>(detail_data);
  std::size_t left = data != nullptr && detail_len > 0 ? static_cast<std::size_t>(detail_len) : 0;
  // A negative count stays negative here and the loop does not run.
  int details = tmpl->error_detail != nullptr ? std::min(tmpl->number_detail, kMaxDetails) : 0;
  for (int i = 0; i < details && left > 0; ++i) {
    const fc_error_detail_t& d = tmpl->error_detail[i];
    std::size_t declared = d.length > 0 ? static_cast<std::size_t>(d.length) : 0;
    std::size_t take = std::min(declared, left);
    // A detail with a length of zero or less shows neither label nor value and uses up no data.
    if (take == 0) continue;
    appendLabel(out, catalogueText(catd, d.set_number, d.msg_number, d.default_msg));
    // Both lengths are passed so that a value cut short by the end of the data can be told from a
    // whole one.
    appendValue(out, d.detail_type, data, take, declared);
    data += take;
    left -= take;
  }
  return out.cut() ? FC_TRUNCATED : FC_SUCCESS;
}

extern "C" int fc_mk_syslog_msg(const fc_error_template_t* tmpl, const void* detail_data, int detail_len,
                                char* buf, int buf_len, nl_catd catd) {
  return fc_mk_syslog_msg_1(tmpl, detail_data, detail_len, buf, buf_len, catd);
}
