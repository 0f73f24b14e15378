// Quor.TestRM: a resource manager written only for the controller's tests.
// It serves one class, "Quor.TestThing", with the attributes Name and Count
// and the actions Bump and Reset, kept in memory, on the framework's daemon
// base, and runs as a real process under moxad.
//
// Arguments (from the subsystem list):
//   --fail-start      end with exit code 3 before the daemon object exists
//   --init-throw      mainInitThread throws (the framework ends the daemon)
//   --no-restart N    the init thread ends the daemon with exitNoRestart(N)
//   --ignore-stop     the stop request is answered but not carried out
// Without a domain definition (cluster name "IW") the init thread ends the
// daemon with exitNoRestart(255), as the system's managers do.
//
// Requests: 776 writes the resources to the named file ("-no file-" when
// none is named), 777 writes the class definition; 780 runs Bump on every
// resource; the rest is the framework's.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "moxa_base/CException.h"
#include "moxa_base/CTraceManager.h"
#include "moxa_rmf2v/RMDaemonGbl.h"

namespace {

constexpr char kName[] = "Quor.TestRM";
constexpr char kClassName[] = "Quor.TestThing";
constexpr char kDefaultSpec[] = "*:Errors=255,_RMF:Info=2,_TRM:Info=1";
constexpr char kMaxSpec[] = "*:*=255";
constexpr char kNoFile[] = "-no file-";
constexpr char kStatusText[] = "Quor.TestRM serves %s: 2 things, 100%% of them %d-ready\n";
constexpr short kRequestDump = 776;
constexpr short kRequestDiag = 777;
constexpr short kRequestBump = 780;

struct Thing {
  std::string name;
  int count;
};

struct Options {
  bool initThrow = false;
  bool noRestart = false;
  int noRestartCode = 0;
  bool ignoreStop = false;
};

class TestDaemon : public moxa_rmf2v::RMDaemonGbl {
 public:
  explicit TestDaemon(const Options& options)
      : RMDaemonGbl(kName, 0x40000, 0x500000, kDefaultSpec, kMaxSpec, 1), options_(options) {}

  void mainInitThread(void*) override {
    if (std::strcmp(getClusterName(), "IW") == 0) exitNoRestart(255);
    if (options_.noRestart) exitNoRestart(options_.noRestartCode);
    if (options_.initThrow) throw moxa_base::CException(5, "the test asked the init thread to fail");
    {
      std::lock_guard<std::mutex> lk(mu_);
      things_ = {{"Thing1", 1}, {"Thing2", 2}};
    }
    // The '%' signs must reach the requester as they are.
    char text[256];
    std::snprintf(text, sizeof text, kStatusText, kClassName, 42);
    std::string shown = text;
    shown += "100% verbatim %d %s\n";
    setStatusString(shown.c_str());
  }

  void stopNormal() override {
    if (options_.ignoreStop) {
      dae_inform_printf("Quor.TestRM ignores the stop\n");
      return;
    }
    RMDaemonGbl::stopNormal();
  }

  int otherRequest(short request, short parm1, short parm2, const void* parm3, int size) override {
    if (request == kRequestDump || request == kRequestDiag) {
      const char* file = parm3 != nullptr && size > 0 ? static_cast<const char*>(parm3) : kNoFile;
      dae_inform_printf("Query all TestRM %s and store result in file [%s]\n",
                        request == kRequestDump ? "resources" : "classes", file);
      FILE* out = std::fopen(file, "w");
      if (out == nullptr) {
        dae_inform_printf("Could not open file for writing\n");
        return 0;
      }
      std::lock_guard<std::mutex> lk(mu_);
      if (request == kRequestDump) {
        std::fprintf(out, "Total entries in list of things %zu\n", things_.size());
        for (const Thing& t : things_) std::fprintf(out, "Thing %s Count %d\n", t.name.c_str(), t.count);
      } else {
        std::fprintf(out, "Class %s\nAttribute Name\nAttribute Count\nAction Bump\nAction Reset\n",
                     kClassName);
      }
      std::fclose(out);
      return 0;
    }
    if (request == kRequestBump) {
      std::lock_guard<std::mutex> lk(mu_);
      for (Thing& t : things_) ++t.count;
      dae_inform_printf("Bumped %zu things\n", things_.size());
      return 0;
    }
    return RMDaemonGbl::otherRequest(request, parm1, parm2, parm3, size);
  }

 private:
  const Options options_;
  std::mutex mu_;
  std::vector<Thing> things_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fail-start") == 0) return 3;
    if (std::strcmp(argv[i], "--init-throw") == 0) options.initThrow = true;
    if (std::strcmp(argv[i], "--ignore-stop") == 0) options.ignoreStop = true;
    if (std::strcmp(argv[i], "--no-restart") == 0 && i + 1 < argc) {
      options.noRestart = true;
      options.noRestartCode = std::atoi(argv[++i]);
    }
  }
  try {
    static const tr_category_description rows[] = {{0, "Errors", 1, 1}, {1, "Info", 1, 0}};
    moxa_base::CTraceComponent* trace = moxa_base::CTraceManager::newComponent("_TRM", rows, 2);
    if (trace == nullptr) throw moxa_base::CException(22, "no trace component");
    TestDaemon daemon(options);
    daemon.startInitThread(nullptr);
    trace->recordId(1, 1, 1);
    const int rc = daemon.handleKDR(0);
    trace->recordValue(1, 1, 2, static_cast<unsigned>(rc));
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cannot start resource manager %s due to exception %s, see trace file\n", kName,
                 e.what());
    return 1;
  }
}
