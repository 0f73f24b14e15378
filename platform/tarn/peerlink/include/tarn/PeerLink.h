// PeerLink: the links between the moxads of one domain. Each moxad listens
// on its node's peer port and connects on demand to the others; every link
// is TLS 1.2 or later with certificates issued by the domain's own
// authority (made by "moxa domain create"), and both ends check the other's
// certificate: issued by the domain authority and naming the node the link
// is for. A link carries opaque frames (the Tarn wire frames) in order.
//
// Each moxad sends on the link it opened to a node and receives on the links
// the others opened to it, so the frames of one direction travel in order on
// one TCP connection. A link is made of TCP, the TLS handshake (TLS 1.2 or
// later, AEAD suites only) and a hello each way (magic, version, purpose);
// then frames, each a u32 big-endian length (1 .. kPeerLinkMaxFrame) and
// that many bytes. A frame of any other length closes that link only.
//
// Threads: peerFrame, peerUp and peerDown come from the link's own threads
// (or from a send() that finds a closed link), one at a time per peer node,
// never after stop() has returned; a handler may call send(). peerProblem
// may come from any link thread at any time. send() may be called from any
// thread and never waits for the network: a link is connected on its own
// thread (at most 5 s for TCP, then 10 s for TLS and the hellos), frames
// sent meanwhile wait in its queue, and a link that cannot be made ends
// with peerDown and a peerProblem saying why. A frame that does not fit the
// link's queue (32 MiB) is refused at once (send() fails: the link is
// full), so one peer that takes nothing never holds a thread that serves
// the others; a link whose peer takes no byte for 30 s while frames wait is
// closed by its own thread (peerDown and a peerProblem).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarn {

struct PeerAddress {
  std::uint32_t nodeNumber = 0;
  std::string nodeName;  // the name its certificate must carry
  std::string address;   // host name or address literal
  std::uint16_t port = 0;
};

struct PeerLinkConfig {
  std::uint32_t localNodeNumber = 0;
  std::string localNodeName;
  std::string listenAddress;       // "" = every address
  std::uint16_t listenPort = 0;    // 0 = any free port (see PeerLink::port)
  std::string caFile;              // the domain authority's certificate (PEM)
  std::string certFile;            // this node's certificate (PEM)
  std::string keyFile;             // this node's private key (PEM, mode 0600)
  std::vector<PeerAddress> peers;  // the other nodes of the domain
};

// Largest frame a link carries.
inline constexpr std::size_t kPeerLinkMaxFrame = 16 * 1024 * 1024;

class PeerLinkHandler {
 public:
  virtual ~PeerLinkHandler() = default;
  // A frame from `nodeNumber`; `frame` is the caller's to keep.
  virtual void peerFrame(std::uint32_t nodeNumber, std::vector<std::uint8_t> frame) = 0;
  // A link with `nodeNumber` (either direction) came up.
  virtual void peerUp(std::uint32_t /*nodeNumber*/) {}
  // A link with `nodeNumber` (either direction) closed or could not be made
  // (frames sent to that node and not yet answered are lost; the next send
  // reconnects).
  virtual void peerDown(std::uint32_t /*nodeNumber*/) {}
  // Why a link was refused or closed (`nodeNumber` 0: a peer not yet
  // identified). The default writes it to the system log.
  virtual void peerProblem(std::uint32_t nodeNumber, const std::string& reason);
};

class PeerLink {
 public:
  virtual ~PeerLink() = default;
  // Listens and serves until stop(). False with `*error` set when the
  // certificates cannot be loaded or the port cannot be bound.
  virtual bool start(std::string* error) = 0;
  virtual void stop() = 0;
  // The bound port (after start).
  virtual std::uint16_t port() const = 0;
  // Inbound connections ended so far: refused (a repeated refusal is only
  // counted, never told again), probes answered, and links closed, each
  // once the handler has been told all it will be about it. 0 for a link
  // end that keeps no count.
  virtual std::uint64_t inboundEnded() const { return 0; }
  // Queues `frame` for `nodeNumber`, starting a connection when there is no
  // open link. False with `*error` when the node is unknown, the frame too
  // large, the link not running, the node's link full, or closed before the
  // frame was queued (peerDown tells of it); a peer that cannot be reached or refuses
  // this node's certificate is reported by peerDown (the queued frames are
  // lost), not here.
  virtual bool send(std::uint32_t nodeNumber, const void* frame, std::size_t length, std::string* error) = 0;
};

// A link end for `config`; `handler` must outlive it. Nothing runs before
// start(); the destructor stops it.
std::unique_ptr<PeerLink> makePeerLink(const PeerLinkConfig& config, PeerLinkHandler* handler);

// Whether the moxad of `peer` answers: connects as the node of `config`
// (its certificates), both certificates checked, and waits for the peer's
// acceptance, at most `timeoutMs` on qn::clock(); then closes. The peer
// reports no link up or down for a probe. False with `*error` saying why.
bool probePeer(const PeerLinkConfig& config, const PeerAddress& peer, std::uint32_t timeoutMs,
               std::string* error);

}  // namespace tarn
