// The recovery daemon's resource-manager control point and the globals of
// its class control points.
//
// MorvaneRmcp opens the cluster's registry tree, holds the code-set
// converters between the system code set and UTF-8, hands the framework the
// class control points of the daemon's five served classes (the core object
// makes them, once, in ZENOR::initRccp) and records asynchronous framework
// errors in the core object. It lives from the program's start to its end.
// Thread safety: every member may be called from any framework thread.
#pragma once

#include <cstdint>

#include "morvane/classes/ClassNames.h"
#include "cu_iconv.h"
#include "moxa_rmf/RMRmcp.h"

class ZENOR;
namespace moxa_rmf2v {
class RMRccp;
}

class MorvaneRmcp : public moxa_rmf2v::RMRmcpGbl {
 public:
  // The converter result when a direction could not be opened.
  static constexpr int kNoConverter = 17;
  // Seconds createRCCP waits for the core object before it answers 2621-004.
  static constexpr int kCoreWaitSeconds = 120;

  MorvaneRmcp(const char* name, std::uint32_t version);
  ~MorvaneRmcp() override;

  void cleanup();
  moxa_rmf::RMTree* getTree() override { return pItsTree; }
  // The control point of one of the five served classes: null with
  // 2621-003 (error id 0x10007) for another class, null with 2621-004
  // (0x18001) when it cannot be made or the core object does not appear in
  // time. Waits for the core object, checking once a second.
  moxa_rmf2v::RMRccp* createRCCP(char* pClassName, cu_error_t** pError) override;
  // Traces the error (Audit too when severe); ids 220, 107, 106, 218, 221
  // set the core object's asynchronous-error flag.
  void asyncError(moxa_rmf2v::rm_async_error_level_t errorLevel, int errorId,
                  cu_error_t* pErrorInfo) override;
  // 0 with a new text in *ppOutStr (the caller frees it), the converter's
  // result otherwise; 17 when the direction has no converter.
  int convSysToUtf8(const char* pInStr, char** ppOutStr);
  int convUtf8ToSys(const char* pInStr, char** ppOutStr);

 private:
  moxa_rmf::RMTree* pItsTree = nullptr;
  const char* pLocale = nullptr;
  const char* pCodeset = nullptr;
  cu_iconv_t* pIconvSysToUtf8 = nullptr;
  cu_iconv_t* pIconvUtf8ToSys = nullptr;
  std::uint32_t iconvFlags = 0;
};

extern MorvaneRmcp* pRmcp;

// The one control point of each class (null until made).
extern moxa_rmf2v::RMRccp* pRGRccp;
extern moxa_rmf2v::RMRccp* pMgdRsrcRccp;
extern moxa_rmf2v::RMRccp* pMgdRelRccp;
extern moxa_rmf2v::RMRccp* pParResRccp;
extern moxa_rmf2v::RMRccp* pEquRccp;
extern moxa_rmf2v::RMRccp* pZENORControlRccp;
void clearClassControlPoints();

// Makes the class control point of a class (object type 0). The resource
// classes install it; until they do, no class control point is made and
// the globals stay null. A maker that answers null fails the creation.
using ClassRccpMaker = moxa_rmf2v::RMRccp* (*)(const char* className, std::uint32_t objectType,
                                               MorvaneRmcp* rmcp, ZENOR* core);
void setClassRccpMaker(ClassRccpMaker maker);
