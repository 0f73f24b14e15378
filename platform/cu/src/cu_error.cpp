/*
 * Builds, copies, renders and releases error records that own all their texts. Arguments arrive
 * either as a va_list, whose types are read from the default text, or as an array that states its
 * own types; both ways allocate through newError and then fill the arguments one by one. Rendering
 * prefers the catalogue text and falls back to the default text. A failure while building releases
 * the partial record through cu_rel_error_1, which relies on cu_arg_cnt being raised only after an
 * argument is complete.
 */
#include "cu_error.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cu_catalog_internal.h"
#include "cu_format.h"

namespace {

using qn::cu::ParsedText;

// Errors are plain C allocations so that their layout and life do not depend
// on the C++ runtime of whoever releases them.
char* copyText(const char* s, bool& ok) {
  // An absent text stays NULL without clearing `ok`, so the caller can tell it from a failed copy.
  if (s == nullptr) return nullptr;
  char* c = strdup(s);
  if (c == nullptr) ok = false;
  return c;
}

cu_error_t* newError(int32_t error_id, const char* ffdc_id, const char* msg_cat, int32_t msg_set,
                     int32_t msg_num, const char* msg_default, uint32_t arg_cnt) {
  // Zeroed memory leaves every pointer not yet set NULL, so cu_rel_error_1 can take the record at
  // any stage of the building.
  auto* e = static_cast<cu_error_t*>(calloc(1, sizeof(cu_error_t)));
  if (e == nullptr) return nullptr;
  bool ok = true;
  e->cu_error_id = error_id;
  e->cu_ffdc_id = copyText(ffdc_id, ok);
  e->cu_msg_cat = copyText(msg_cat, ok);
  e->cu_msg_set = msg_set;
  e->cu_msg_num = msg_num;
  e->cu_msg_default = copyText(msg_default, ok);
  if (ok && arg_cnt > 0) {
    e->cu_args = static_cast<cu_error_arg_t*>(calloc(arg_cnt, sizeof(cu_error_arg_t)));
    if (e->cu_args == nullptr) ok = false;
  }
  // cu_arg_cnt counts the arguments filled so far, so that a release after
  // a failure part-way frees exactly the texts copied.
  e->cu_arg_cnt = 0;
  if (!ok) {
    cu_rel_error_1(e);
    return nullptr;
  }
  return e;
}

// A range test, so it depends on every value between these two being a real argument type.
bool knownType(cu_error_arg_type_t t) { return t >= CU_ERROR_ARG_INT && t <= CU_ERROR_ARG_VOID_PTR; }

}  // namespace

extern "C" {

// The default text alone tells how to read `args`: "%2$s has %1$d" yields the positions int, text,
// so an int is taken first and a char pointer second. The caller must pass arguments in position
// order with exactly these types. With a NULL default text nothing is read and the record has no
// arguments.
cu_error_t* cu_vpkg_error_1(int32_t error_id, const char* ffdc_id, const char* msg_cat, int32_t msg_set,
                            int32_t msg_num, const char* msg_default, va_list args) {
  ParsedText parsed;
  if (msg_default != nullptr) {
    try {
      auto p = qn::cu::parseText(msg_default);
      // A text such as "%2$s" alone leaves position 1 without a type, and va_arg cannot step over
      // an argument whose type is unknown.
      if (!p || !p->complete()) return nullptr;
      parsed = std::move(*p);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  const auto count = static_cast<uint32_t>(parsed.positions.size());
  cu_error_t* e = newError(error_id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, count);
  if (e == nullptr) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    cu_error_arg_t& a = e->cu_args[i];
    a.cu_arg_type = parsed.positions[i];
    switch (a.cu_arg_type) {
      case CU_ERROR_ARG_INT:
        // Variadic calls promote char and short to int, so this read also serves "%c", "%hd" and
        // "%hhd".
        a.cu_arg_value.cu_arg_int = va_arg(args, int);
        break;
      case CU_ERROR_ARG_LONG:
        a.cu_arg_value.cu_arg_long = va_arg(args, long);
        break;
      case CU_ERROR_ARG_LONG_LONG:
        a.cu_arg_value.cu_arg_long_long = va_arg(args, long long);
        break;
      case CU_ERROR_ARG_DOUBLE:
        a.cu_arg_value.cu_arg_double = va_arg(args, double);
        break;
      case CU_ERROR_ARG_CHAR_STR: {
        const char* s = va_arg(args, const char*);
        // A NULL text is kept as NULL with its type, and fillText later prints it as "(null)".
        if (s != nullptr) {
          a.cu_arg_value.cu_arg_char_str = strdup(s);
          if (a.cu_arg_value.cu_arg_char_str == nullptr) {
            // cu_arg_cnt is still `i` here, so the release frees just the texts copied in earlier
            // rounds.
            cu_rel_error_1(e);
            return nullptr;
          }
        }
        break;
      }
      case CU_ERROR_ARG_VOID_PTR:
        a.cu_arg_value.cu_arg_void_ptr = va_arg(args, void*);
        break;
      case CU_ERROR_ARG_RESERVED:
      default:
        break;  // complete() leaves none
    }
    e->cu_arg_cnt = i + 1;
  }
  return e;
}

cu_error_t* cu_pkg_error_1(int32_t error_id, const char* ffdc_id, const char* msg_cat, int32_t msg_set,
                           int32_t msg_num, const char* msg_default, ...) {
  va_list args;
  va_start(args, msg_default);
  cu_error_t* e = cu_vpkg_error_1(error_id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, args);
  va_end(args);
  return e;
}

cu_error_t* cu_vpkg_error(int32_t error_id, const char* ffdc_id, const char* msg_cat, int32_t msg_set,
                          int32_t msg_num, const char* msg_default, va_list args) {
  return cu_vpkg_error_1(error_id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, args);
}

cu_error_t* cu_pkg_error(int32_t error_id, const char* ffdc_id, const char* msg_cat, int32_t msg_set,
                         int32_t msg_num, const char* msg_default, ...) {
  // A variadic function cannot pass its "..." on to another, so the va_list is opened here again
  // instead of calling cu_pkg_error_1.
  va_list args;
  va_start(args, msg_default);
  cu_error_t* e = cu_vpkg_error_1(error_id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, args);
  va_end(args);
  return e;
}

// The default text is not parsed here, so a mismatch between it and the arguments does not fail
// the call; it shows when the message is rendered.
cu_error_t* cu_apkg_error_1(int32_t error_id, const char* ffdc_id, const char* msg_cat, int32_t msg_set,
                            int32_t msg_num, const char* msg_default, uint32_t arg_cnt,
                            const cu_error_arg_t* args) {
  if (arg_cnt > 0 && args == nullptr) return nullptr;
  if (arg_cnt > qn::cu::kMaxArguments) return nullptr;
  for (uint32_t i = 0; i < arg_cnt; ++i) {
    // The reserved type is accepted as a placeholder for a position that the text does not name.
    if (!knownType(args[i].cu_arg_type) && args[i].cu_arg_type != CU_ERROR_ARG_RESERVED) return nullptr;
  }
  cu_error_t* e = newError(error_id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, arg_cnt);
  if (e == nullptr) return nullptr;
  for (uint32_t i = 0; i < arg_cnt; ++i) {
    cu_error_arg_t& a = e->cu_args[i];
    // After this assignment the slot still points at the caller's text. The strdup below replaces
    // that pointer before cu_arg_cnt covers the slot, so a release can never free the caller's
    // memory.
    a = args[i];
    if (a.cu_arg_type == CU_ERROR_ARG_CHAR_STR && args[i].cu_arg_value.cu_arg_char_str != nullptr) {
      a.cu_arg_value.cu_arg_char_str = strdup(args[i].cu_arg_value.cu_arg_char_str);
      if (a.cu_arg_value.cu_arg_char_str == nullptr) {
        cu_rel_error_1(e);
        return nullptr;
      }
    }
    e->cu_arg_cnt = i + 1;
  }
  return e;
}

// A deep copy, because cu_apkg_error_1 duplicates every text; the two records can be released
// independently and in any order.
cu_error_t* cu_dup_error_1(const cu_error_t* error) {
  if (error == nullptr) return nullptr;
  return cu_apkg_error_1(error->cu_error_id, error->cu_ffdc_id, error->cu_msg_cat, error->cu_msg_set,
                         error->cu_msg_num, error->cu_msg_default, error->cu_arg_cnt, error->cu_args);
}

void cu_rel_error_1(cu_error_t* error) {
  if (error == nullptr) return;
  if (error->cu_args != nullptr) {
    for (uint32_t i = 0; i < error->cu_arg_cnt; ++i) {
      // Only texts are owned. A void pointer argument was stored as given and stays the caller's.
      if (error->cu_args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR) {
        free(error->cu_args[i].cu_arg_value.cu_arg_char_str);
      }
    }
    free(error->cu_args);
  }
  free(error->cu_ffdc_id);
  free(error->cu_msg_cat);
  free(error->cu_msg_default);
  free(error);
}

void cu_rel_error(cu_error_t* error) { cu_rel_error_1(error); }

int cu_get_errmsg_1(const cu_error_t* error, char** msg) {
  if (msg != nullptr) *msg = nullptr;
  if (error == nullptr || msg == nullptr) return CU_EINVAL;
  const cu_error_arg_t* args = error->cu_args;
  // Without an argument array the count is taken as 0, so no conversion can index through NULL.
  const size_t argc = args != nullptr ? error->cu_arg_cnt : 0;
  try {
    std::string text;
    bool done = false;
    if (error->cu_msg_cat != nullptr) {
      // A catalogue text is used only when it takes the arguments the way
      // the default text does; a translation that names an argument with
      // another type would otherwise print the wrong value or read a text
      // through a number.
      auto catText = qn::cu::catalogText(error->cu_msg_cat, error->cu_msg_set, error->cu_msg_num);
      if (catText) {
        auto parsed = qn::cu::parseText(*catText);
        if (parsed && qn::cu::fits(*parsed, args, argc)) {
          text = qn::cu::fillText(*catText, *parsed, args, argc);
          done = true;
        }
      }
    }
    // Reached when the catalogue has no text, or has one that cannot be parsed or does not fit the
    // arguments. An unparsable default text, possible through cu_apkg_error_1, is returned as
    // written. With neither text the result is an allocated empty string and CU_OK.
    if (!done && error->cu_msg_default != nullptr) {
      auto parsed = qn::cu::parseText(error->cu_msg_default);
      text = parsed ? qn::cu::fillText(error->cu_msg_default, *parsed, args, argc)
                    : std::string(error->cu_msg_default);
    }
    char* out = static_cast<char*>(malloc(text.size() + 1));
    if (out == nullptr) return CU_ENOMEM;
    std::memcpy(out, text.c_str(), text.size() + 1);
    *msg = out;
    return CU_OK;
  } catch (const std::bad_alloc&) {
    return CU_ENOMEM;
  }
}

int cu_get_errmsg(const cu_error_t* error, char** msg) { return cu_get_errmsg_1(error, msg); }

void cu_rel_errmsg_1(char* msg) { free(msg); }

void cu_rel_errmsg(char* msg) { cu_rel_errmsg_1(msg); }

}  // extern "C"
