// The trace library, C++ interface: trace components and the trace manager.
//
// A component ("_MVD") is made from its category table by
// CTraceManager::newComponent and deleted by CTraceManager::deleteComponent.
// Levels come from the category defaults and the trace setting (syntax
// in tr.h); records go to the process's main trace file or to the file their
// category is mapped to (setFileMap).
//
// Cost: every record call first compares the category's current level with
// the record's level (one relaxed atomic load, inline, no lock); only a record
// that passes is formatted and written. A record is formatted into a buffer of
// its own and written to its file with one write(2) under that file's lock, so
// records of many threads never tear or interleave, and a record written is in
// the kernel's hands at once (a crash of the process loses none).
//
// Record lines (one record per line, fields separated by one blank):
//
//   <time> <thread> <component>:<category> <level> <point> <kind>[ <payload>]
//
//   time      UTC wall-clock time of the record, "2025-01-31T12:34:56.123456Z"
//             (from qn::clock(), so tests see their virtual time)
//   thread    the kernel thread id of the recording thread (as ps -L shows it)
//   level     the record's level of detail, decimal
//   point     the trace point id, as a signed 32-bit decimal (0xFFFFFFFF is -1)
//   kind and payload:
//     id                      nothing else
//     value <dec> 0x<hex8>    one 32-bit value, unsigned decimal and hexadecimal
//     data <n>[ <len>:<hex>]  n data blocks, each its length and its bytes in hex
//     text <text>             a formatted text
//     error <function> <file>:<line> id=0x<hex> ffdc=<id|-> msg=<catalogue>:<set>:<number>
//           text="<default text>" args=(<type> <value>, ...)
//                             a packaged error (cu_error.h); types i (int), l (long),
//                             ll (long long), d (double), s (text), p (pointer), r
//                             (reserved); "(no packaged error)" for a null error
//
//   Texts are escaped so that a record stays one line, as the system's logs
//   escape them (qn/text_escape.h): "\\" for a backslash, "\n", "\r", "\t",
//   "\xhh" for the other control bytes and for bytes that are not UTF-8,
//   "\uhhhh" for Unicode's controls that move the cursor or reorder text,
//   and '\"' for a quote inside a quoted text; other UTF-8 is kept. A line longer than TR_MAX_RECORD bytes is
//   cut at a character boundary and ends with " [cut]".
//
//   Lines starting with "# " are notes of the library: the first line of each
//   file ("# qn trace file <path> limit <bytes> pid <pid> opened <time>"),
//   and "# reopened by pid <pid> at <time>" when a process continues an
//   existing file (on a line of its own even when the file's last line was
//   torn, say by a full disk).
//
// Wrapping: a trace file never grows past its size limit. When the next
// record would take it past the limit, the file is renamed to "<path>.1"
// (replacing the older one) and a new file is begun under the path. The
// newest records are therefore always in "<path>", the ones before them in
// "<path>.1": "cat <path>.1 <path>" shows them all, oldest first (so does
// moxa_base::CTraceReader, in whole lines, moxa_base/CTraceReader.h). A trace file
// takes at most twice its limit of disk space. A file that is found larger
// than its limit (a smaller limit was set) wraps at its next record.
//
// Ownership: the manager owns every component and every file; components live
// until deleteComponent, files until the process ends. Nothing is freed at
// exit, so static destructors may still trace.
//
// Thread safety: all calls may be made from any thread. A component must not
// be used by any thread while or after it is deleted. The trace library
// handles fork(2): a child may trace at once, also while other threads of the
// parent trace. Its records go to the same files, which only the parent wraps
// (a child is expected to exec or end soon).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cu_error.h"
#include "tr.h"

namespace moxa_base {

namespace tr_detail {
class TraceFile;
struct ManagerState;
}  // namespace tr_detail

// One data block of a data record.
struct CTraceBlock {
  const void* data;
  std::size_t length;
};

class CTraceComponent {
 public:
  CTraceComponent(const CTraceComponent&) = delete;
  CTraceComponent& operator=(const CTraceComponent&) = delete;

  const std::string& getName() const { return name_; }
  // The current level of a category, or -1 when the component has no such
  // category.
  int getLevel(uint32_t categoryId) const {
    return categoryId < slotCount_ ? levels_[categoryId].load(std::memory_order_relaxed) : -1;
  }
  // Whether a record of this category and level would be written now.
  bool isOn(uint32_t categoryId, uint32_t level) const {
    return categoryId < slotCount_ &&
           levels_[categoryId].load(std::memory_order_relaxed) >= static_cast<int>(level);
  }

  // The records. Each does nothing unless isOn(categoryId, level).
  void recordId(uint32_t categoryId, uint32_t level, uint32_t pointId) {
    if (isOn(categoryId, level)) writeId(categoryId, level, pointId);
  }
  void recordValue(uint32_t categoryId, uint32_t level, uint32_t pointId, uint32_t value) {
    if (isOn(categoryId, level)) writeValue(categoryId, level, pointId, value);
  }
  void recordData(uint32_t categoryId, uint32_t level, uint32_t pointId, const void* data,
                  std::size_t length) {
    if (isOn(categoryId, level)) {
      const CTraceBlock block{data, length};
      writeData(categoryId, level, pointId, &block, 1);
    }
  }
  void recordData(uint32_t categoryId, uint32_t level, uint32_t pointId,
                  std::initializer_list<CTraceBlock> blocks) {
    if (isOn(categoryId, level)) writeData(categoryId, level, pointId, blocks.begin(), blocks.size());
  }
  // A printf-formatted text. The format is not looked at when the record is
  // off.
  void recordString(uint32_t categoryId, uint32_t level, uint32_t pointId, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void recordStringV(uint32_t categoryId, uint32_t level, uint32_t pointId, const char* format, va_list args)
      __attribute__((format(printf, 5, 0)));
  // A packaged error (may be null) with the place that reports it. The
  // error stays the caller's.
  void recordError(uint32_t categoryId, uint32_t level, uint32_t pointId, const cu_error_t* error,
                   const char* function, unsigned line, const char* file) {
    if (isOn(categoryId, level)) writeError(categoryId, level, pointId, error, function, line, file);
  }

 private:
  friend class CTraceManager;
  friend struct tr_detail::ManagerState;

  struct Category {
    uint32_t id;
    std::string name;
    int defaultLevel;
    int minimumLevel;
  };

  CTraceComponent(std::string name, std::vector<Category> categories);
  ~CTraceComponent();

  std::string_view categoryName(uint32_t categoryId) const;
  void writeId(uint32_t categoryId, uint32_t level, uint32_t pointId);
  void writeValue(uint32_t categoryId, uint32_t level, uint32_t pointId, uint32_t value);
  void writeData(uint32_t categoryId, uint32_t level, uint32_t pointId, const CTraceBlock* blocks,
                 std::size_t count);
  void writeError(uint32_t categoryId, uint32_t level, uint32_t pointId, const cu_error_t* error,
                  const char* function, unsigned line, const char* file);

  const std::string name_;
  std::vector<Category> categories_;  // in the creator's order
  uint32_t slotCount_;                // highest category id + 1
  // By category id: the current level (-1 for an id that is not a category)
  // and the file its records go to (null: dropped). Written by the manager
  // under its lock, read by recording threads without one.
  std::unique_ptr<std::atomic<int>[]> levels_;
  std::unique_ptr<std::atomic<tr_detail::TraceFile*>[]> files_;
};

class CTraceManager {
 public:
  CTraceManager() = delete;

  // A new component with the given categories, at their default levels and
  // then the current trace setting. Returns null when the name or the
  // table is not valid (empty or over-long names, characters of the
  // setting syntax, a repeated id or name, an id over
  // TR_MAX_CATEGORY_ID, a count outside 1..TR_MAX_CATEGORY_ID+1) or a
  // component of that name exists.
  static CTraceComponent* newComponent(const char* name, const tr_category_description* rows, int count);
  // Deletes a component made by newComponent. Null is ignored.
  static void deleteComponent(CTraceComponent* component);

  // The main trace file and its size: as tr_set_filename and tr_set_size.
  static int setFileName(const char* path);
  static int setMainFileSize(uint32_t bytes);
  // The size limit of the trace file at `path`, opening it (and creating it
  // when missing). Returns TR_OK, TR_ADJUSTED (size moved into range),
  // TR_E_ARGUMENT, TR_E_TOO_LONG or TR_E_FILE.
  static int setFileSize(const char* path, uint32_t bytes);
  // Sends the categories named by `map` ("_MVD:Audit", or a comma-separated
  // list of "component:category" with "*" wildcards) to the trace file at
  // `path` instead of the main file, opening it as setFileSize does. A later
  // map of a category overrides an earlier one. Returns TR_OK, TR_E_SPEC
  // (nothing changed), TR_E_ARGUMENT, TR_E_TOO_LONG or TR_E_FILE.
  static int setFileMap(const char* path, const char* map);

  // As tr_set_trace_levels: levels from the defaults, then `spec`.
  static int setTraceLevels(const char* spec);
  // Applies `spec` on top of the current levels (and to components created
  // later, after the current setting). TR_OK or TR_E_SPEC.
  static int addTraceLevels(const char* spec);
  // The current levels of every component, as a setting that sets
  // them: "_MVD:Errors=1,_MVD:Info=2,...", components in creation order.
  static std::string getTraceLevels();

  // Records that were on but reached no file (no main file named, or the
  // file could not be written).
  static uint64_t droppedRecords();
};

}  // namespace moxa_base
