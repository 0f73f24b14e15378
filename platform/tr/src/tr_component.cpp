/*
 * Turns each record that passed its level check into one text line and hands it to a trace file. A
 * write function fills a stack buffer through a LineBuilder: beginRecord adds the common fields,
 * the function adds its payload, and emit sends the finished line to the file in the category's
 * slot. Levels and files sit in two arrays indexed by category id, which the manager fills and
 * recording threads read without its lock. Until the file's own lock is taken, threads recording
 * at once share only these atomics.
 */
#include <cstdio>

#include "moxa_base/CTraceManager.h"
#include "qn/clock.h"
#include "tr_record.h"
#include "tr_state.h"

namespace moxa_base {

using tr_detail::LineBuilder;
using tr_detail::ManagerState;
using tr_detail::TraceFile;

CTraceComponent::CTraceComponent(std::string name, std::vector<Category> categories)
    : name_(std::move(name)), categories_(std::move(categories)), slotCount_(0) {
  // Slots follow the category id, not its position: ids 0, 2 and 5 give 6 slots, and slots 1, 3
  // and 4 belong to no category.
  for (const Category& c : categories_) {
    if (c.id + 1 > slotCount_) slotCount_ = c.id + 1;
  }
  levels_ = std::make_unique<std::atomic<int>[]>(slotCount_);
  files_ = std::make_unique<std::atomic<TraceFile*>[]>(slotCount_);
  // Unused slots must hold -1, not 0: a 0 would let records of level 0 pass for an id that has no
  // category.
  for (uint32_t i = 0; i < slotCount_; ++i) {
    levels_[i].store(-1, std::memory_order_relaxed);
    files_[i].store(nullptr, std::memory_order_relaxed);
  }
  for (const Category& c : categories_) levels_[c.id].store(c.defaultLevel, std::memory_order_relaxed);
}

CTraceComponent::~CTraceComponent() = default;

// The view points into the component's own strings, so it is valid only while the component lives.
std::string_view CTraceComponent::categoryName(uint32_t categoryId) const {
  for (const Category& c : categories_) {
    if (c.id == categoryId) return c.name;
  }
  return "?";
}

namespace {

// The fields every record starts with, up to and including its kind.
void beginRecord(LineBuilder& b, const std::string& component, std::string_view category, uint32_t level,
                 uint32_t pointId, std::string_view kind) {
  char when[40];
  std::size_t n = tr_detail::formatTime(qn::clock().wallNow(), when);
  b.raw(std::string_view(when, n));
  b.format(" %ld ", tr_detail::currentThreadId());
  b.raw(component);
  b.raw(":");
  b.raw(category);
  b.format(" %u %d ", level, static_cast<int32_t>(pointId));
  b.raw(kind);
}

// A placeholder keeps the blank-separated fields in their places when a string is null.
const char* orDash(const char* s) { return s != nullptr ? s : "-"; }

}  // namespace

// Sends one finished line to the category's file.
static void emit(const std::atomic<TraceFile*>& slot, std::string_view line) {
  // Acquire pairs with the release store in ManagerState::route: a thread that sees a new file
  // pointer also sees the finished TraceFile behind it. A null slot and a failed write both count
  // as one dropped record.
  TraceFile* file = slot.load(std::memory_order_acquire);
  if (file == nullptr || !file->write(line)) {
    ManagerState::get().dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

void CTraceComponent::writeId(uint32_t categoryId, uint32_t level, uint32_t pointId) {
  char buf[TR_MAX_RECORD];
  LineBuilder b(buf, sizeof buf);
  beginRecord(b, name_, categoryName(categoryId), level, pointId, "id");
  emit(files_[categoryId], b.finish());
}

void CTraceComponent::writeValue(uint32_t categoryId, uint32_t level, uint32_t pointId, uint32_t value) {
  char buf[TR_MAX_RECORD];
  LineBuilder b(buf, sizeof buf);
  beginRecord(b, name_, categoryName(categoryId), level, pointId, "value");
  b.format(" %u 0x%08x", value, value);
  emit(files_[categoryId], b.finish());
}

void CTraceComponent::writeData(uint32_t categoryId, uint32_t level, uint32_t pointId,
                                const CTraceBlock* blocks, std::size_t count) {
  char buf[TR_MAX_RECORD];
  LineBuilder b(buf, sizeof buf);
  beginRecord(b, name_, categoryName(categoryId), level, pointId, "data");
  b.format(" %zu", count);
  for (std::size_t i = 0; i < count; ++i) {
    // A null block counts as empty whatever its length says, so no byte is read through it. The
    // blocks "AB" and null give "data 2 2:4142 0:".
    std::size_t len = blocks[i].data != nullptr ? blocks[i].length : 0;
    b.format(" %zu:", len);
    b.hex(blocks[i].data, len);
  }
  emit(files_[categoryId], b.finish());
}

void CTraceComponent::recordString(uint32_t categoryId, uint32_t level, uint32_t pointId, const char* format,
                                   ...) {
  // Checked before the arguments are touched, so a record that is off costs little; recordStringV
  // checks again because it can be called directly.
  if (!isOn(categoryId, level)) return;
  va_list args;
  va_start(args, format);
  recordStringV(categoryId, level, pointId, format, args);
  va_end(args);
}

void CTraceComponent::recordStringV(uint32_t categoryId, uint32_t level, uint32_t pointId, const char* format,
                                    va_list args) {
  if (!isOn(categoryId, level)) return;
  char text[TR_MAX_RECORD];
  // vsnprintf returns the length the whole text needs, not what it stored. With the 4096-byte
  // buffer, 4095 still fits beside the terminator, while 4096 or 5000 means a cut text of 4095
  // bytes. A null format or a formatting error gives an empty text.
  int n = format != nullptr ? std::vsnprintf(text, sizeof text, format, args) : 0;
  if (n < 0) n = 0;
  bool textCut = static_cast<std::size_t>(n) >= sizeof text;
  std::size_t len = textCut ? sizeof text - 1 : static_cast<std::size_t>(n);

  char buf[TR_MAX_RECORD];
  LineBuilder b(buf, sizeof buf);
  beginRecord(b, name_, categoryName(categoryId), level, pointId, "text");
  b.raw(" ");
  b.text(std::string_view(text, len));
  // The builder saw only the shortened text, so it has to be told that bytes were lost before they
  // reached it.
  if (textCut) b.markCut();
  emit(files_[categoryId], b.finish());
}

void CTraceComponent::writeError(uint32_t categoryId, uint32_t level, uint32_t pointId,
                                 const cu_error_t* error, const char* function, unsigned line,
                                 const char* file) {
  char buf[TR_MAX_RECORD];
  LineBuilder b(buf, sizeof buf);
  beginRecord(b, name_, categoryName(categoryId), level, pointId, "error");
  b.raw(" ");
  b.text(orDash(function));
  b.raw(" ");
  b.text(orDash(file));
  b.format(":%u", line);
  if (error == nullptr) {
    b.raw(" (no packaged error)");
    emit(files_[categoryId], b.finish());
    return;
  }
  b.format(" id=0x%x ffdc=", static_cast<uint32_t>(error->cu_error_id));
  b.text(orDash(error->cu_ffdc_id));
  b.raw(" msg=");
  b.text(orDash(error->cu_msg_cat));
  b.format(":%d:%d text=\"", error->cu_msg_set, error->cu_msg_num);
  b.text(error->cu_msg_default != nullptr ? error->cu_msg_default : "", true);
  b.raw("\" args=(");
  // Without an argument array the count is ignored. The loop also ends once the line is cut, since
  // later arguments could not appear in it.
  uint32_t argc = error->cu_args != nullptr ? error->cu_arg_cnt : 0;
  for (uint32_t i = 0; i < argc && !b.cut(); ++i) {
    const cu_error_arg_t& a = error->cu_args[i];
    if (i > 0) b.raw(", ");
    // The type tag decides which member of cu_arg_value is read; for a reserved or unknown type
    // none is read.
    switch (a.cu_arg_type) {
      case CU_ERROR_ARG_INT:
        b.format("i %d", a.cu_arg_value.cu_arg_int);
        break;
      case CU_ERROR_ARG_LONG:
        b.format("l %ld", a.cu_arg_value.cu_arg_long);
        break;
      case CU_ERROR_ARG_LONG_LONG:
        b.format("ll %lld", a.cu_arg_value.cu_arg_long_long);
        break;
      case CU_ERROR_ARG_DOUBLE:
        b.format("d %g", a.cu_arg_value.cu_arg_double);
        break;
      case CU_ERROR_ARG_RESERVED:
        b.raw("r");
        break;
      case CU_ERROR_ARG_CHAR_STR:
        // Null is written without quotes, which tells it from a text that reads "null".
        if (a.cu_arg_value.cu_arg_char_str == nullptr) {
          b.raw("s null");
        } else {
          b.raw("s \"");
          b.text(a.cu_arg_value.cu_arg_char_str, true);
          b.raw("\"");
        }
        break;
      case CU_ERROR_ARG_VOID_PTR:
        b.format("p %p", a.cu_arg_value.cu_arg_void_ptr);
        break;
      default:
        b.format("? %d", static_cast<int>(a.cu_arg_type));
        break;
    }
  }
  b.raw(")");
  emit(files_[categoryId], b.finish());
}

}  // namespace moxa_base
