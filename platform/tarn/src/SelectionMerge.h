// How moxad merges the answers of the nodes to a selection query sent to
// every node of the domain.
#pragma once

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "tarn/TarnWire.h"
#include "tarn/tn.h"

namespace tarn::wire {

// `rows`: the records of every node, in arrival order; `errors`: the failed
// records; `okParts`: the nodes that answered without an error;
// `noneAnswered`: the answer when no node did. A node where no manager
// serves the class adds no rows; a node that cannot be reached or did not
// answer in time follows the rows, so the client can say which; so does any
// other failure (a manager that failed the query or went away under it), so
// the client knows the answer is not whole. A resource answered by two nodes
// (an aggregate whose group has two leaders for a while) keeps its first
// answer only: one resource, one row.
inline std::vector<AnswerRecord> mergeSelectionAnswers(std::vector<AnswerRecord> rows,
                                                       std::vector<AnswerRecord> errors, std::size_t okParts,
                                                       AnswerRecord noneAnswered) {
  if (okParts == 0) {
    rows.push_back(errors.empty() ? std::move(noneAnswered) : std::move(errors.front()));
    return rows;
  }
  std::vector<AnswerRecord> out;
  out.reserve(rows.size() + errors.size());
  std::vector<qn_resource_handle> seen;
  for (auto& r : rows) {
    const bool repeated = std::any_of(seen.begin(), seen.end(), [&](const qn_resource_handle& h) {
      return std::memcmp(&h, &r.handle, sizeof h) == 0;
    });
    if (repeated) continue;
    seen.push_back(r.handle);
    out.push_back(std::move(r));
  }
  for (auto& e : errors) {
    if (e.errnum != TN_E_NO_SUCH_CLASS) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tarn::wire
