// A member process for the cluster tests, driven line by line.
//
//   gscl_corosync_probe bus <group>
//     joins; prints "self N:P", then "config members=.. joined=.. left=A/left,B/failed",
//     "msg N:P <text>" (a 1 MiB message as "msg N:P big <length> <sum>"), "sent <rc>"
//     per command and "end <rc>" when dispatch returns. Commands on standard
//     input: "send <text>", "sendbig <length>", "leave", "quit".
//   gscl_corosync_probe membership [retry-ms]
//     runs the node membership source of the node under QN_ROOT (its domain
//     definition); prints "view online=1,2 quorate=1". Ends on "quit" or the
//     end of its input.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "moxa_gscl/CorosyncMembership.h"
#include "moxa_gscl/GSCorosyncBus.h"
#include "moxa_rmf2v/DomainDefinition.h"

namespace {

std::mutex outMu;
void out(const std::string& line) {
  std::lock_guard<std::mutex> l(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string addr(const moxa_gscl::GSBusAddress& a) {
  return std::to_string(a.nodeId) + ":" + std::to_string(a.pid);
}

template <class T, class F>
std::string joinList(const std::vector<T>& v, F f) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ",") + f(x);
  return s;
}

class Printer : public moxa_gscl::GSBusListener {
 public:
  void busDeliver(const moxa_gscl::GSBusAddress& from, const void* data, std::size_t length) override {
    const auto* p = static_cast<const unsigned char*>(data);
    if (length > 4096) {
      unsigned long sum = 0;
      for (std::size_t i = 0; i < length; ++i) sum = sum * 31 + p[i];
      out("msg " + addr(from) + " big " + std::to_string(length) + " " + std::to_string(sum));
    } else {
      out("msg " + addr(from) + " " + std::string(reinterpret_cast<const char*>(p), length));
    }
  }
  void busConfiguration(const std::vector<moxa_gscl::GSBusAddress>& members,
                        const std::vector<moxa_gscl::GSBusAddress>& joined,
                        const std::vector<moxa_gscl::GSBusLeaver>& left) override {
    out("config members=" + joinList(members, addr) + " joined=" + joinList(joined, addr) +
        " left=" + joinList(left, [](const moxa_gscl::GSBusLeaver& l) {
          return addr(l.address) + (l.reason == moxa_gscl::GSBusLeaveReason::Left ? "/left" : "/failed");
        }));
  }
};

int runBus(const std::string& group) {
  moxa_gscl::GSCorosyncBus bus;
  Printer printer;
  int rc = bus.join(group, &printer);
  if (rc != moxa_gscl::GS_BUS_OK) {
    out("end " + std::to_string(rc));
    return 1;
  }
  out("self " + addr(bus.self()));
  std::thread t([&] { out("end " + std::to_string(bus.dispatch())); });
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("send ", 0) == 0) {
      std::string text = line.substr(5);
      out("sent " + std::to_string(bus.multicast(text.data(), text.size())));
    } else if (line.rfind("sendbig ", 0) == 0) {
      std::vector<unsigned char> big(std::strtoul(line.c_str() + 8, nullptr, 10));
      for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7 + 3);
      out("sent " + std::to_string(bus.multicast(big.data(), big.size())));
    } else if (line == "leave") {
      out("sent " + std::to_string(bus.leave()));
    } else if (line == "quit") {
      break;
    }
  }
  bus.quit();
  t.join();
  return 0;
}

class ViewPrinter : public tarn::MembershipListener {
 public:
  void membershipChanged(const tarn::MembershipView& v) override {
    out("view online=" + joinList(v.onlineNodes, [](std::uint32_t n) { return std::to_string(n); }) +
        " quorate=" + (v.quorate ? "1" : "0"));
  }
};

int runMembership(int retryMs) {
  auto r = moxa_rmf2v::readDomainDefinition();
  if (r.status != moxa_rmf2v::DomainReadStatus::Ok) {
    out("error no domain definition: " + r.error);
    return 1;
  }
  moxa_gscl::CorosyncMembershipConfig c;
  c.clusterName = r.domain.clusterName;
  c.localNodeNumber = r.domain.localNodeNumber;
  for (const auto& n : r.domain.nodes) c.domainNodes.push_back(n.number);
  c.retryInterval = std::chrono::milliseconds(retryMs);
  moxa_gscl::CorosyncMembership source(c);
  ViewPrinter printer;
  std::string error;
  if (!source.start(&printer, &error)) {
    out("error " + error);
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
  }
  source.stop();
  out("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "bus" && argc == 3) return runBus(argv[2]);
  if (mode == "membership" && argc <= 3) {
    // A retry time that is not a whole number of milliseconds is a usage
    // error, not a retry every 0 ms.
    long retryMs = 1000;
    char* end = nullptr;
    if (argc == 3) retryMs = std::strtol(argv[2], &end, 10);
    if (argc == 2 || (end != argv[2] && *end == '\0' && retryMs >= 0 && retryMs <= 3600000))
      return runMembership(static_cast<int>(retryMs));
  }
  std::fprintf(stderr, "usage: %s bus <group> | membership [retry-ms]\n", argv[0]);
  return 2;
}
