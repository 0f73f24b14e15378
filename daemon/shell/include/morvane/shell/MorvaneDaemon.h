// The recovery daemon's object on the framework's daemon base.
//
// One instance, made by main() and kept in pRMDaemon. mainInitThread runs
// once on the framework's init thread; stopNormal and otherRequest run on the
// controller thread and may overlap with the start-up: before the core object
// exists, requests 776 and 777 answer that the daemon is not ready.
#pragma once

#include <atomic>

#include "moxa_rmf2v/RMDaemon.h"

namespace moxa_rmf2v {
class RMRcpList_MT;
}

class MorvaneDaemon : public moxa_rmf2v::RMDaemon {
 public:
  static constexpr short kRequestDump = 776;
  static constexpr short kRequestDiagnosis = 777;
  static constexpr char kClusterIW[] = "IW";
  static constexpr char kSummaryTraceFile[] = "trace_summary";
  static constexpr char kPubTraceFile[] = "trace_pub";
  static constexpr char kSummaryTraceMap[] = "_MVD:Audit";
  static constexpr char kPubTraceMap[] = "_MVD:Publisher";
  static constexpr unsigned kSummaryTraceSize = 4u * 1024 * 1024;
  static constexpr unsigned kPubTraceSize = 1u * 1024 * 1024;
  static constexpr char kNoFile[] = "-no file-";
  static constexpr char kNotReadyText[] = "Daemon not ready\n";

  MorvaneDaemon(const char* name, unsigned traceSize, unsigned secondSize, const char* defaultTraceSpec,
                const char* maxTraceSpec);
  ~MorvaneDaemon() override;

  void mainInitThread(void* token) override;
  // Leaves the peer group when joined, stops the publisher, logs the stop
  // and ends the process with 0. Does not return.
  [[noreturn]] void stopNormal() override;
  int otherRequest(short dae_request, short dae_parm1, short dae_parm2, const void* dae_parm3,
                   int dae_parm3_size) override;

 private:
  int dumpLists(const void* data, int size);
  int diagnose(const void* data, int size);
};

extern MorvaneDaemon* pRMDaemon;
// The list of resource control points, made by the init thread.
extern moxa_rmf2v::RMRcpList_MT* gpRcpGlobalTable;
// This node has entered the configuration; cleared by the init thread before
// the core object exists.
extern std::atomic<bool> gInConfig;
