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

#include <moxa_rmf/RMRccp.h>
#include <moxa_rmf/RMRcpList_MT.h>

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
  // it is computed from the file's mode and the user's groups. With
  // `throwException` a command that is not acceptable throws error id 7,
  // message 11 naming `pAttrName`.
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
  // The class names of the supporters' handles (through the control point).
  std::vector<std::string> getClassNames(const qn_resource_handle* handles, std::uint32_t count);

  // The user and command checks of a new resource (its owning node).
  void checkNewResourceCommands(const rm_attribute_value* values, std::uint32_t count);

 private:
  std::atomic<bool> initializing_{true};
  std::shared_ptr<moxa_rmf2v::RMRcpList_MT> gpRcpLocalTable = std::make_shared<moxa_rmf2v::RMRcpList_MT>();
};

// The one class control point (null until constructed).
extern std::atomic<ApplicationRccp*> gpApplicationRccp;

// Whether the node's release files name a release whose kill of a hung
// command can hang (the daemon then ends itself instead).
bool detectTessalyKill(const char* redhatRelease, const char* suseRelease);
extern std::atomic<bool> Tessaly_kill;

}  // namespace tessaly
