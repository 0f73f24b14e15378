// The diagnosis report: what the rules engine believes about one engine
// resource or about all of them, as plain text for operators (the
// diagnosis actions and the daemon's dump request 777). Nothing parses it.
//
// A name is an engine resource name (or "all" in any case), optionally
// followed by one suffix: "/vars", "/hist", "/reqs", "/votes", "/bind",
// "/block", "/all" (matched exactly, case matters) add listings
// (WexaDiagListings.cpp). "/exit" and "/core" are not acted on: the answer
// says that the suffix is not available and the daemon goes on. "/trace"
// starts no program: it copies the daemon's trace, the older half of a
// wrapped trace first, as whole record lines into a new file of the
// daemon's own trace folder and names that file in the answer. "/rtrace"
// asks for the node daemon's trace; moxad keeps none, and the answer says
// so.
//
// Locking: one resource's text is built under the engine lock (mode 1), so
// no engine change lands between two of its lines; the lock is released
// between resources and before anything is written to a file, so that the
// all-resources mode does not hold the engine for the length of the whole
// dump. Each resource's report is consistent in itself; the set of
// resources is the one selected when the mode began (a resource deleted
// meanwhile is left out).
//
// Thread safety: any thread but one that already holds the engine lock in
// another mode's sequence; the object itself is for one call at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "IFile.h"
#include "IString.h"
#include "wexae.h"

class ResBase;
class WexaBridge;

// The collected text of one diagnosis call, or the file it goes to.
class WexaDiagReport : public IString {
 public:
  WexaDiagReport() = default;
  // From now on appends go to `file` (the caller's; null: collect again).
  void setIFile(IFile* file) { ifile_ = file; }
  IFile* getIFile() const { return ifile_; }
  // A null text writes nothing.
  WexaDiagReport& append(const char* text);
  WexaDiagReport& append(const IString& text) { return append(text.c_str()); }
  WexaDiagReport& appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Empties the text and forgets the resource.
  void reset();
  // The collected text, now the caller's (free()); the report is left empty.
  // Never null: a failed allocation throws std::bad_alloc.
  char* readAndReset();
  IxoResource* getResource() const { return res_; }
  void setResource(IxoResource* res) { res_ = res; }

 private:
  IFile* ifile_ = nullptr;
  IxoResource* res_ = nullptr;
};

class WexaDiagnosis {
 public:
  // Listing switches of a suffix.
  enum Switch : unsigned {
    kVars = 1,
    kHist = 2,
    kReqs = 4,
    kVotes = 8,
    kBind = 16,
    kBlock = 32,
    kAll = 15,
  };
  static constexpr std::size_t kMaxName = 255;

  explicit WexaDiagnosis(WexaBridge& bridge);

  // The daemon name of the group whose move is in progress (empty: none);
  // by default the core object's.
  std::function<std::string()> moveInProgress;
  static std::string coreMoveInProgress();
  // Where "/trace" reads (system paths, resolved under the path root) and
  // the folder the copies go to. Empty: the daemon's own places, from the
  // cluster name.
  std::string daemonTracePath, traceCopyDir;
  // How the engine lock is obtained (IxoLockObtain); a report whose
  // obtain fails reads nothing of the engine and says so.
  std::function<int(Ixo_Lock*, int)> obtainLock = IxoLockObtain;

  // The report on `name` (see above). With `file` the report goes there
  // and the answer holds only what did not (normally nothing); without, the
  // answer is the report. The answer is the caller's (free()); never null.
  char* getDiagnostics(const char* name, int type, IFile* file);
  // The report on one daemon object by its long engine name.
  char* getDiagnostics(ResBase* obj, int type);

  // The longest stretch this object held the engine lock so far.
  std::chrono::nanoseconds longestLockHold() const { return longestHold_; }

  // ---- pieces, public for their tests ----
  // 0 for 0, else the 1-based position of the lowest set bit.
  static unsigned bitmapping(long value);
  // How a name splits: the engine name and the listing switches; `special`
  // is the suffix that names a service ("/exit", "/core", "/trace",
  // "/rtrace") or empty.
  struct Parsed {
    std::string engineName;
    unsigned switches = 0;
    std::string special;
  };
  static Parsed parse(const std::string& name);

  // Sections (caller holds the engine lock).
  void getDiagStatus(IxoResource* res, IString& out);
  void addRelated(IxoResource* res, IString& out, int selector);
  void getDiagReqs(IxoResource* res, IString& out);
  void getDiagVotes(IxoResource* res, IString& out);
  void getDiagVars(IxoResource* res, IString& out);
  void getDiagHist(IxoResource* res, IString& out);
  void getDiagBinder(IxoResource* res, IString& out);
  void getDiagBlockStart(IxoResource* res, IString& out);

 private:
  void addNodeStatus(IxoResource* res, IString& out);
  void addFixedStatus(IxoResource* res, IString& out);
  void addClusterStatus(IxoResource* res, IString& out);
  void addGroupStatus(IxoResource* res, IString& out);
  void addAggregateStatus(IxoResource* res, IString& out);
  void addMoveProgressStatus(IxoResource* res, IString& out);
  void addDependencies(IxoResource* res, IString& out);
  // One resource's whole text under the engine lock, with the listings of
  // `switches`; false when the resource is gone.
  bool resourceText(const std::string& name, unsigned switches, bool single, IString& out);
  void allResources(unsigned switches, WexaDiagReport& report);
  // The answer to "/trace": the copy's name or why there is none.
  std::string traceCopy();
  void appendListings(IxoResource* res, unsigned switches, bool single, IString& out);

  WexaBridge& bridge_;
  std::chrono::nanoseconds longestHold_{0};
};
