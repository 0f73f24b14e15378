// PeerLink: the links between the moxads of one domain. Each moxad listens
// on its node's peer port and connects on demand to the others; every link
// is TLS 1.2 or later with certificates issued by the domain's own
// authority (made by "moxa domain create"), and both ends check the other's
// certificate: issued by the domain authority and naming the node the link
// is for. A link carries opaque frames (the Tarn wire frames) in order.
//
// Threads: handler calls come from the link's own threads, one at a time
// per peer node; send() may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarn {

struct PeerAddress {
  std::uint32_t nodeNumber = 0;
  std::string nodeName;   // the name its certificate must carry
  std::string address;    // host name or address literal
  std::uint16_t port = 0;
};

struct PeerLinkConfig {
  std::uint32_t localNodeNumber = 0;
  std::string localNodeName;
  std::string listenAddress;  // "" = every address
  std::uint16_t listenPort = 0;  // 0 = any free port (see PeerLink::port)
  std::string caFile;     // the domain authority's certificate (PEM)
  std::string certFile;   // this node's certificate (PEM)
  std::string keyFile;    // this node's private key (PEM, mode 0600)
  std::vector<PeerAddress> peers;  // the other nodes of the domain
};

// Largest frame a link carries.
inline constexpr std::size_t kPeerLinkMaxFrame = 16 * 1024 * 1024;

class PeerLinkHandler {
 public:
  virtual ~PeerLinkHandler() = default;
  // A frame from `nodeNumber`; `frame` is the caller's to keep.
  virtual void peerFrame(std::uint32_t nodeNumber, std::vector<std::uint8_t> frame) = 0;
  virtual void peerUp(std::uint32_t /*nodeNumber*/) {}
  // The link to `nodeNumber` closed (frames sent on it and not yet
  // answered are lost; the next send reconnects).
  virtual void peerDown(std::uint32_t /*nodeNumber*/) {}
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
  // Queues `frame` for `nodeNumber`, connecting when needed. False with
  // `*error` when the node is unknown, the frame too large, or the peer
  // cannot be reached or refuses this node's certificate.
  virtual bool send(std::uint32_t nodeNumber, const void* frame, std::size_t length,
                    std::string* error) = 0;
};

std::unique_ptr<PeerLink> makePeerLink(const PeerLinkConfig& config, PeerLinkHandler* handler);

}  // namespace tarn
