// A resource manager's replicated update group (RMAgVerUpd) in a process of
// its own, on corosync, for the cluster tests. Driven line by line:
//
//   gscl_agu_probe <node> <database file>
// Prints "ready <members>" once it holds the group's configuration, then
// answers: "add <id> <name>" (stage and send: "rc <code>"), "refuse" (its
// apply check refuses from now on: "ok"), "stall" (after its next apply it
// stops running call-backs, so it never commits: "ok"; "applied" when that
// happened), "version" ("version <committed>"), "whole" ("whole <sum of
// the whole configuration>"), "members" ("members 1,2,3").
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "moxa_gscl/GSController.h"
#include "moxa_gscl/GSCorosyncBus.h"
#include "moxa_rmf/RMAgVerUpd.h"
#include "moxa_rmf/RMClassRecords.h"
#include "moxa_rmf/RMTree.h"

namespace {

using namespace moxa_gscl_V1;

// The main thread prints answers while a dispatch thread may print "applied" from the apply check,
// so the lock keeps each line whole together with its newline. The flush is needed because
// standard output to a pipe is buffered, and the driver would wait for a line still held here.
std::mutex outMu;
void out(const std::string& line) {
  std::lock_guard<std::mutex> l(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::uint32_t kOne = 1;
const moxa_rmf::RMPersAttrDefs kResRows[] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {2}},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0x07, {2}},
};
const moxa_rmf::RMPersAttrDefs kClassRows[] = {
    {"Variety", QN_UINT32, nullptr, &kOne, 1, 0x20, {2}},
};
// The literal counts 1 and 2 belong to kClassRows and kResRows and must change with them, since
// the pointers carry no length.
const moxa_rmf::RMClassDef kDef = {"Quor.Test", 0x15,     nullptr, nullptr, nullptr, kClassRows,
                                   1,           kResRows, 2,       nullptr, 0,       nullptr,
                                   0,           nullptr,  0,       nullptr, 0};
constexpr std::uint32_t kTest = 1;
const moxa_rmf::RMVerUpdObject kObjects[] = {{0xff, kTest, &kDef}};

// Hands out one tree whatever name is asked for. The commit notifications stay empty because the
// probe reports state by asking the group when "version" or "whole" arrives. The tree is borrowed,
// so it has to outlive the host; main declares it first.
class Host : public moxa_rmf::RMVerUpdHost {
 public:
  explicit Host(moxa_rmf::RMTree* t) : tree_(t) {}
  moxa_rmf::RMTree* verUpdTree(const char*) override { return tree_; }
  void newResourceCommitted(const moxa_rmf::RMVerUpdObject&, const qn_resource_handle&,
                            const rm_attribute_value*, std::uint32_t) override {}
  void chgResourceCommitted(const moxa_rmf::RMVerUpdObject&, const qn_resource_handle&,
                            const rm_attribute_value*, std::uint32_t) override {}
  void delResourceCommitted(const moxa_rmf::RMVerUpdObject&, const qn_resource_handle&) override {}
  void chgClassCommitted(const moxa_rmf::RMVerUpdObject&, const rm_attribute_value*, std::uint32_t) override {
  }

 private:
  moxa_rmf::RMTree* tree_;
};

// Only id4 varies, so "add 7 x" names the same resource in whichever process runs it, and two adds
// with one id share a handle.
qn_resource_handle handle(std::uint32_t n) {
  qn_resource_handle h;
  h.header = (5u << 16) | 0x4000u;
  h.id1 = 0;
  h.id2 = 1;
  h.id3 = 0x2a;
  h.id4 = n;
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <node> <database file>\n", argv[0]);
    return 2;
  }
  const auto node = static_cast<std::uint32_t>(std::stoul(argv[1]));
  moxa_rmf::RMTree tree(argv[2]);
  Host host(&tree);
  GSController controller;
  GSControllerConfig c;
  c.nodeNumber = node;
  c.busFactory = moxa_gscl::GSCorosyncBus::factory();
  if (int rc = controller.initialise(c); rc != HA_GS_OK) {
    out("init " + std::to_string(rc));
    return 1;
  }
  // Both threads are started before the group is built, so call-backs can run while main waits in
  // readiness or sendUpdates. Each loop ends at the first code other than HA_GS_OK.
  std::thread dispatchers[2];
  for (auto& t : dispatchers)
    t = std::thread([&] {
      while (controller.dispatch(1) == HA_GS_OK) {
      }
    });
  int code = 0;
  {
    // Lives in an inner block so that it is destroyed after the dispatch threads are joined, yet
    // before the controller, host and tree it was given.
    std::unique_ptr<moxa_rmf2v::RMAgVerUpd> agu;
    try {
      agu = std::make_unique<moxa_rmf2v::RMAgVerUpd>(kObjects, 1, &host, "alpha", &controller, "Quor.Test", 3,
                                                     "-Test");
    } catch (const std::exception& e) {
      out(std::string("error ") + e.what());
      code = 1;
    }
    // A failed construction gives -1 and skips the command loop, but still reaches quit and join
    // below; destroying a joinable std::thread would terminate the process.
    int members = agu ? agu->readiness(60) : -1;
    if (agu) out("ready " + std::to_string(members));
    std::string line;
    while (agu && std::getline(std::cin, line)) {
      if (line.rfind("add ", 0) == 0) {
        char* end = nullptr;
        auto id = static_cast<std::uint32_t>(std::strtoul(line.c_str() + 4, &end, 10));
        // For "add 7 abc" the parse stops at the blank, so the name starts one further on, at
        // "abc". For "add 7" it stops at the terminator and the name is empty.
        std::string name = end && *end ? end + 1 : "";
        qn_resource_handle h = handle(id);
        rm_attribute_value v[1];
        v[0].rm_attribute_id = 1;
        v[0].rm_data_type = QN_CHAR_PTR;
        v[0].rm_value.str = const_cast<char*>(name.c_str());
        // Staging and sending are separate steps: the value points into name, which stays alive
        // until the branch ends, past sendUpdates.
        agu->addResource(kTest, &h, v, 1);
        std::string why;
        int rc = agu->sendUpdates(&why);
        out("rc " + std::to_string(rc));
      } else if (line == "refuse") {
        // No command restores an accepting check, so refusal lasts until "stall" replaces it.
        agu->setApplyCheck([](const void*, std::uint32_t) { return false; });
        out("ok");
      } else if (line == "stall") {
        // Returning true accepts the update, but quit has already been requested, so the dispatch
        // loops end and later call-backs are not run. The captured controller outlives the group
        // that holds this lambda.
        agu->setApplyCheck([&](const void*, std::uint32_t) {
          controller.quit();
          out("applied");
          return true;
        });
        out("ok");
      } else if (line == "version") {
        out("version " + std::to_string(agu->local().getCommittedVersion()));
      } else if (line == "whole") {
        void* b = nullptr;
        std::uint32_t n = 0;
        tree.mountTree();
        // The tree is mounted just for this call. The buffer becomes the caller's and is released
        // with free below, which also accepts the null left when nothing is built.
        agu->local().bldChanges(&b, &n);
        tree.unmountTree();
        unsigned long sum = 0;
        // Position counts as well as content: bytes 1,2 give 1*131+2 = 133, while 2,1 give 263.
        // Overflow wraps, as the type is unsigned, so processes can compare results.
        for (std::uint32_t i = 0; i < n; ++i) sum = sum * 131 + static_cast<unsigned char*>(b)[i];
        std::free(b);
        out("whole " + std::to_string(n) + ":" + std::to_string(sum));
      } else if (line == "members") {
        std::string m;
        for (auto x : agu->getMembers()) m += (m.empty() ? "" : ",") + std::to_string(x);
        out("members " + m);
      }
    }
    // Reached on end of input too. Without quit the joins could wait for good; after "stall" this
    // is a second call.
    controller.quit();
    for (auto& t : dispatchers) t.join();
  }
  return code;
}
