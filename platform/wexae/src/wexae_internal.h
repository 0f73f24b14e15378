// Helpers shared by the engine's units.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wexae_model.h"

namespace wexae {

// Trace categories of the engine's own trace.
inline constexpr unsigned kTraceModel = 1;
inline constexpr unsigned kTraceWork = 2;
inline constexpr unsigned kTraceSimulation = 3;

// Traces through the daemon's callback when the model's trace level is at
// least `level`.
void trace(const Model& model, unsigned category, unsigned level, const std::string& text);

void wallStamp(std::uint32_t& seconds, std::uint32_t& micros);

// "*" in `pattern` stands for any text, every other character for itself.
bool matchPattern(std::string_view pattern, std::string_view name);

// Relationship name `rel` matches `wanted` exactly or continues it with "/".
bool relNameMatches(std::string_view rel, std::string_view wanted);

// Evaluation: the decision step (wexae_decide.h), its outputs into the
// agent queue, and the binder results.
void evaluate(Ixo_WEXAE* engine);

// ---- Snapshot (wexae_snapshot.cpp; format in docs/formats/engine-snapshot.md)
// The queued orders of each software agent, as a snapshot sees them.
using OrdersView = std::vector<std::pair<std::string, std::vector<const AgentOrder*>>>;
using LoadedOrders = std::vector<std::pair<std::string, std::vector<std::unique_ptr<AgentOrder>>>>;
OrdersView ordersOf(const Ixo_WEXAE& engine);
OrdersView ordersOf(const LoadedOrders& orders);

std::vector<std::uint8_t> serialize(const Model& model, const OrdersView& orders);
// In an older form `version` (1 or 2), as an earlier release wrote it.
std::vector<std::uint8_t> serialize(const Model& model, const OrdersView& orders, std::uint32_t version);
// Builds a model (and the queued orders per agent) from bytes; false when
// the bytes are not a valid snapshot (nothing is kept then).
bool deserialize(const std::vector<std::uint8_t>& bytes, Ixo_WEXAE* engine, std::unique_ptr<Model>& model,
                 LoadedOrders& orders);
// The snapshot's head texts: cluster name, format stamp, time of its last
// work item, configuration names; and the resource count. False for
// invalid bytes.
bool describe(const std::vector<std::uint8_t>& bytes, std::string texts[4], Ixo_Int& resources);

}  // namespace wexae
