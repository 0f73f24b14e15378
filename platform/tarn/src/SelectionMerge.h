// How moxad merges the answers of the nodes to a selection query sent to
// every node of the domain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarn/TarnWire.h"
#include "tarn/tn.h"

namespace tarn::wire {

// One node's record of a resource, and the node that gave it.
struct NodeRow {
  std::uint32_t node = 0;
  AnswerRecord record;
};

// Which of several records of one resource is kept: the owner's. A record
// claims the resource when the node that gave it names itself its owner
// (AnswerRecord::id). A claim wins over any other record; of two claims
// (two nodes that each lead a group of the class for a while) the one that
// more records name, then the lower node, so that the choice never depends
// on which answer came first and a listing's persistent and dynamic
// queries keep the same node's answer. Without a claim: the first record.
inline std::size_t ownerRow(const std::vector<NodeRow>& rows, const std::vector<std::size_t>& same) {
  auto votes = [&](std::uint32_t node) {
    std::size_t n = 0;
    for (std::size_t i : same) n += rows[i].record.id == node ? 1 : 0;
    return n;
  };
  std::size_t best = same.front();
  bool bestClaims = false;
  for (std::size_t i : same) {
    const NodeRow& r = rows[i];
    const bool claims = r.record.id != 0 && r.record.id == r.node;
    if (!claims) continue;
    if (!bestClaims) {
      best = i;
      bestClaims = true;
      continue;
    }
    const std::size_t mine = votes(r.node);
    const std::size_t theirs = votes(rows[best].node);
    if (mine > theirs || (mine == theirs && r.node < rows[best].node)) best = i;
  }
  return best;
}

// `rows`: the records of every node, in arrival order; `errors`: the failed
// records; `okParts`: the nodes that answered without an error;
// `noneAnswered`: the answer when no node did. A node where no manager
// serves the class adds no rows; a node that cannot be reached or did not
// answer in time follows the rows, so the client can say which; so does any
// other failure (a manager that failed the query or went away under it), so
// the client knows the answer is not whole. A resource answered by two nodes
// (an aggregate whose group has two leaders for a while) is one row, the
// owner's (ownerRow), where its first record came.
inline std::vector<AnswerRecord> mergeSelectionAnswers(std::vector<NodeRow> rows,
                                                       std::vector<AnswerRecord> errors, std::size_t okParts,
                                                       AnswerRecord noneAnswered) {
  std::vector<AnswerRecord> out;
  if (okParts == 0) {
    for (auto& r : rows) out.push_back(std::move(r.record));
    out.push_back(errors.empty() ? std::move(noneAnswered) : std::move(errors.front()));
    return out;
  }
  out.reserve(rows.size() + errors.size());
  // The records of each resource, in arrival order, found by the handle's
  // bytes: one pass, whatever the size of the listing.
  std::unordered_map<std::string, std::size_t> groupOf;
  std::vector<std::vector<std::size_t>> groups;
  groupOf.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto* h = reinterpret_cast<const char*>(&rows[i].record.handle);
    auto [it, fresh] = groupOf.try_emplace(std::string(h, sizeof(qn_resource_handle)), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  for (const auto& same : groups) out.push_back(std::move(rows[ownerRow(rows, same)].record));
  for (auto& e : errors) {
    if (e.errnum != TN_E_NO_SUCH_CLASS) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tarn::wire
