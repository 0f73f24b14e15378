// Group-services messages as the bus delivers them from other members
// (other processes, other machines): the header check, then the decoder of
// the kind the header names. A message that decodes must encode to bytes
// that decode to the same message again, as every member decides from what
// it decoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "GSWire.h"
#include "seed_writer.h"

namespace {

namespace wire = moxa_gscl::wire;

// Messages are checked by decoding, encoding and decoding again, with one comparison for each
// message type. The entry point picks the type from the header's kind, and a round trip aborts if
// the second decode fails or gives other fields. Fields are compared rather than bytes, so an
// input may be encoded differently from what encode writes and still pass. Before the first input,
// the initializer can write encoded messages into the corpus as starting points.
bool same(const wire::Propose& a, const wire::Propose& b) {
  return a.request == b.request && a.providerId == b.providerId && a.phases == b.phases &&
         a.timeLimit == b.timeLimit && a.leaveCode == b.leaveCode && a.defaultVote == b.defaultVote &&
         a.state == b.state && a.message == b.message && a.expel == b.expel &&
         a.deactivatePhase == b.deactivatePhase && a.deactivateFlag == b.deactivateFlag;
}
bool same(const wire::Vote& a, const wire::Vote& b) {
  return a.protocol == b.protocol && a.phase == b.phase && a.providerId == b.providerId && a.vote == b.vote &&
         a.defaultVote == b.defaultVote && a.state == b.state && a.segment == b.segment;
}
bool same(const wire::Timeout& a, const wire::Timeout& b) {
  return a.protocol == b.protocol && a.phase == b.phase;
}
bool same(const wire::Sync& a, const wire::Sync& b) {
  // The member counts must match before the loop, which indexes both lists by the count of the
  // first.
  if (a.config != b.config || a.position != b.position || a.nextProtocol != b.nextProtocol ||
      a.history != b.history || a.state != b.state || a.admitted != b.admitted ||
      a.members.size() != b.members.size())
    return false;
  for (std::size_t i = 0; i < a.members.size(); ++i)
    if (a.members[i].providerId != b.members[i].providerId || a.members[i].address != b.members[i].address)
      return false;
  return true;
}
bool same(const wire::Hello& a, const wire::Hello& b) { return a.nodeNumber == b.nodeNumber; }
bool same(const wire::Admit& a, const wire::Admit& b) { return a.nodeIds == b.nodeIds; }
bool same(const wire::Round& a, const wire::Round& b) {
  return a.round == b.round && a.providerId == b.providerId;
}

// Serves the types whose decoder needs no kind from the caller. Input refused by the first decode
// is an ordinary end; only a refusal of the encoder's own bytes aborts. A new type needs its own
// comparison above to be used here.
template <class M>
void roundTrip(const std::uint8_t* data, std::size_t size) {
  M m;
  if (!wire::decode(data, size, &m)) return;
  const wire::Bytes again = wire::encode(m);
  M back;
  if (!wire::decode(again.data(), again.size(), &back) || !same(m, back)) std::abort();
}

// Ping, Pong and PingEnd share the Round type, which doesn't hold the kind, so the kind is passed
// to both decodes and to the encoder.
void roundTrip(wire::Kind kind, const std::uint8_t* data, std::size_t size) {
  wire::Round r;
  if (!wire::decode(data, size, kind, &r)) return;
  const wire::Bytes again = wire::encode(kind, r);
  wire::Round back;
  if (!wire::decode(again.data(), again.size(), kind, &back) || !same(r, back)) std::abort();
}

}  // namespace

// One message of every kind, from the encoders.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::string dir = qnfuzz::firstCorpusDir(*argc, *argv);
  // With no corpus directory there is nowhere to write seeds, and the run goes on without them.
  if (dir.empty()) return 0;
  auto put = [&](const char* name, const wire::Bytes& b) {
    qnfuzz::writeSeed(dir, name, std::vector<unsigned char>(b.begin(), b.end()));
  };
  wire::Propose p;
  p.request = 4;
  p.providerId = 2;
  p.phases = 2;
  p.timeLimit = 30;
  p.defaultVote = 3;
  p.state = wire::Bytes{1, 2, 3};
  p.message = wire::Bytes(40, 'm');
  p.expel = {3, 4};
  p.deactivatePhase = 1;
  p.deactivateFlag = "stop";
  put("made-propose", wire::encode(p));
  wire::Vote v;
  v.protocol = 9;
  v.phase = 2;
  v.providerId = 1;
  v.vote = 2;
  v.segment = wire::Bytes(20, 's');
  put("made-vote", wire::encode(v));
  put("made-timeout", wire::encode(wire::Timeout{9, 2}));
  wire::Sync s;
  s.config = {{1, 100}, {2, 200}};
  s.position = 3;
  s.nextProtocol = 12;
  s.history = 0x1234;
  // The two member addresses repeat the two config entries, so provider 1 sits at {1, 100} and
  // provider 2 at {2, 200}.
  s.members = {{1, {1, 100}}, {2, {2, 200}}};
  s.state = wire::Bytes{7};
  put("made-sync", wire::encode(s));
  // The same Sync is encoded a second time with only the admitted list changed, so the corpus
  // holds it both unset and filled.
  s.admitted = std::vector<std::uint32_t>{1, 2};
  put("made-sync-admitted", wire::encode(s));
  put("made-admit", wire::encode(wire::Admit{std::vector<std::uint32_t>{1, 2, 3}}));
  put("made-admit-all", wire::encode(wire::Admit{}));
  put("made-hello", wire::encode(wire::Hello{3}));
  put("made-ping", wire::encode(wire::Kind::Ping, wire::Round{5, 1}));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto kind = wire::peekKind(data, size);
  // A header that yields no kind ends the input here, before any decoder is called.
  if (!kind) return 0;
  // There is no default case: a kind added to the enum but not listed here would return 0 without
  // its decoder ever being run.
  switch (*kind) {
    case wire::Kind::Propose:
      roundTrip<wire::Propose>(data, size);
      break;
    case wire::Kind::Vote:
      roundTrip<wire::Vote>(data, size);
      break;
    case wire::Kind::Timeout:
      roundTrip<wire::Timeout>(data, size);
      break;
    case wire::Kind::Sync:
      roundTrip<wire::Sync>(data, size);
      break;
    case wire::Kind::Hello:
      roundTrip<wire::Hello>(data, size);
      break;
    case wire::Kind::Admit:
      roundTrip<wire::Admit>(data, size);
      break;
    case wire::Kind::Ping:
    case wire::Kind::Pong:
    case wire::Kind::PingEnd:
      roundTrip(*kind, data, size);
      break;
  }
  return 0;
}
