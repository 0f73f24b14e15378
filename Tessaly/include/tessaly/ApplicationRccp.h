// ApplicationRccp: the class control point of "Quor.Application". It makes
// the resource control points, checks definitions (validateDefineParms),
// runs the user and command checks of a new resource on its owning node,
// refuses the removal of an online resource unless forced, and reports its
// dynamic class attributes. The local table lists the resource control
// points of the resources fixed to a node.
//
// The checks that depend on the recovery manager's code level ask the
// daemon's active-version watch (TessalyRmcp); without a watch the level is
// taken as unknown (the two levels the class asks for count as available).
//
// Thread safety: the framework calls the operations on its command threads;
// the static checks keep no state.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <moxa_base/SimpleWorker.h>
#include <moxa_rmf/RMRccp.h>
#include <moxa_rmf/RMRcpList_MT.h>
#include <moxa_rmf/RMSchedule.h>

#include "tessaly/ApplicationWatcher.h"
#include "tessaly/LclCommand.h"
#include "tessaly/TarnLookups.h"

namespace tessaly {

class ApplicationRcp;

struct UserInfo {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

class ApplicationRccp : public moxa_rmf2v::RMAgRccp {
 public:
  ApplicationRccp(const moxa_rmf::RMClassDef* classDef, moxa_rmf2v::RMRmcp* rmcp, std::uint32_t flags);
  ~ApplicationRccp() override;

  moxa_rmf2v::RMRcp* createRCP(const qn_resource_handle* handle, const rm_attribute_value* values,
                               std::uint32_t count) override;
  using moxa_rmf2v::RMAgRccp::createRCP;
  void validateDefineParms(const rm_attribute_value* values, std::uint32_t count,
                           const qn_structured_data* options, cu_error_t** error) override;
  void refreshConfig(moxa_rmf2v::RMSimpleResponse* response) override;
  void validateSetClassParms(const rm_attribute_value* values, cu_error_t** errors,
                             std::uint32_t count) override;
  void startMonitoring(rm_attribute_id_t id, std::uint32_t interval) override;
  void stopMonitoring(rm_attribute_id_t id) override;
  void reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                moxa_rmf2v::RMAttributeValueResponse* response) override;
  void newResourceApplied(const qn_resource_handle* handle, const rm_attribute_value* values,
                          std::uint32_t count, const qn_structured_data* options) override;
  void newResourceCommitted(const qn_resource_handle* handle, const rm_attribute_value* values,
                            std::uint32_t count, const qn_structured_data* options) override;
  void delResourceApplied(const qn_resource_handle* handle, const qn_structured_data* options) override;
  void delResourceCommitted(const qn_resource_handle* handle, const qn_structured_data* options) override;
  // configCoordinationAll (action 0); any other id: the framework's common
  // error. The response is completed.
  void invokeClassAction(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                         const qn_structured_data* input) override;
  // Whether this node's resources of the class are offline: {Status 1},
  // message 26 for a malformed input, 25 when one is online, or the error
  // of a monitor run it made. Does not complete the response.
  void invokeCoordinationAction(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                                const qn_structured_data* input) override;

  moxa_rmf2v::RMRcpList_MT& getLocalTable() { return *gpRcpLocalTable; }
  // The table is shared with its control points: the framework base
  // destroys them after this class's own members are gone.
  std::shared_ptr<moxa_rmf2v::RMRcpList_MT> shareLocalTable() { return gpRcpLocalTable; }
  bool isInitializing() const { return initializing_.load(); }

  // 1 when the recovery manager's active version is at least v.r.m.f.
  int versionAvailable(std::uint32_t v, std::uint32_t r, std::uint32_t m, std::uint32_t f);
  bool newerLevel() { return versionAvailable(3, 1, 0, 1) != 0; }

  // The command checks. A command is acceptable when it is an absolute path
  // (its first word), names a regular file and the user may read and
  // execute it. The process's own ids are never switched: as root the test
  // runs in a forked child that takes the user's groups and ids; otherwise
  // it is computed from the file's mode and the user's groups. Both checks
  // (the quick one only stats the program) refuse a command whose files
  // someone other than root and the user may change (CommandFileGuard.h).
  // With `throwException` a command that is not acceptable throws error id
  // 7, message 73 naming `pAttrName`, the file or folder, its mode, its
  // owner and the user for a changeable file, else message 11 naming
  // `pAttrName`.
  static bool checkCommand(const char* pCommand, const char* pUserName, const UserInfo* pUserInfo,
                           const char* pAttrName, bool quickCheck, bool throwException);
  // Fills `info` or throws error id 7, message 10.
  static void getUserInfo(const char* pUserName, UserInfo* pUserInfo);
  // Drops the entries of `list` that name no node of `nodeIds` (by the
  // beginning of the node's name) and the empty ones (see the source);
  // true when any entry was to be dropped.
  bool trimCleanupNodeList(std::vector<std::string>* list, const std::vector<std::uint64_t>& nodeIds,
                           bool isFixed, bool doNotUpdate);
  // Replaces each "%<class>%" token of `command` with the quoted handle
  // text of the first remaining supporter whose class name begins with the
  // token (classNames[i] belongs to handles[i]; a used entry is emptied).
  static void expandCmd(std::string* command, const qn_resource_handle* handles,
                        std::vector<std::string>* classNames);
  // The class names of the supporters' handles (through Tarn).
  std::vector<std::string> getClassNames(const qn_resource_handle* handles, std::uint32_t count);

  // The user and command checks of a new resource (its owning node).
  void checkNewResourceCommands(const rm_attribute_value* values, std::uint32_t count);

  // The command worker (two threads) that runs start, stop, reset and
  // cleanup work; stopped by the destructor before the control points go.
  SimpleWorker& getRunCommandWorker() { return *gpRunCommandWorker; }
  // The scheduler of the periodic monitor runs ("Monitor").
  moxa_rmf2v::RMSchedule* getMonitorScheduler() { return monitorScheduler.get(); }
  std::shared_ptr<moxa_rmf2v::RMSchedule> shareMonitorScheduler() { return monitorScheduler; }
  // Killed commands whose process may still be ending, and hung commands
  // given up by their kill guard. Shared with the control points, which
  // park their commands there when they are destroyed.
  std::shared_ptr<CCommandList_MT> shareCCommandTable() { return gpCCommandTable; }
  std::shared_ptr<CCommandList_MT> shareBlockedCCommandTable() { return gpBlockedCCommandTable; }
  // Commands whose run has ended, deleted (their threads joined) by the
  // next run of any resource or when the table goes.
  std::shared_ptr<CCommandList_MT> shareDoneCCommandTable() { return gpDoneCCommandTable; }
  // The watcher thread (ApplicationWatcher.h): the daemon starts it once
  // the class serves; the destructor stops it after the command worker.
  ApplicationWatcher& getWatcher() { return *watcherThread; }
  void startWatcher() { watcherThread->start(); }
  // What the class asks of other managers (TarnLookups.h): the control
  // point's Tarn session unless a test gives another.
  std::shared_ptr<TessalyTarnLookups> tarnLookups() { return lookups_.get(); }
  void setTarnLookups(std::shared_ptr<TessalyTarnLookups> lookups) { lookups_.set(std::move(lookups)); }

 private:
  std::unique_ptr<SimpleWorker> gpRunCommandWorker = std::make_unique<SimpleWorker>(2);
  std::unique_ptr<ApplicationWatcher> watcherThread = std::make_unique<ApplicationWatcher>(this);
  std::shared_ptr<moxa_rmf2v::RMSchedule> monitorScheduler =
      std::make_shared<moxa_rmf2v::RMSchedule>("Monitor");
  std::shared_ptr<CCommandList_MT> gpCCommandTable = std::make_shared<CCommandList_MT>();
  std::shared_ptr<CCommandList_MT> gpBlockedCCommandTable = std::make_shared<CCommandList_MT>();
  std::shared_ptr<CCommandList_MT> gpDoneCCommandTable = std::make_shared<CCommandList_MT>();
  std::atomic<bool> initializing_{true};
  TarnLookupsHolder lookups_{getRmcp()};
  std::shared_ptr<moxa_rmf2v::RMRcpList_MT> gpRcpLocalTable = std::make_shared<moxa_rmf2v::RMRcpList_MT>();
};

// The one class control point (null until constructed).
extern std::atomic<ApplicationRccp*> gpApplicationRccp;

// Whether the node's release files name a release whose kill of a hung
// command can hang (the daemon then ends itself instead).
bool detectTessalyKill(const char* redhatRelease, const char* suseRelease);
extern std::atomic<bool> Tessaly_kill;
// The setting that lets the release files switch Tessaly_kill on; off
// unless the environment variable "TESSALY_KILL_FROM_RELEASE" is "1" when
// the class control point is made.
bool killFromReleaseSetting();

}  // namespace tessaly
