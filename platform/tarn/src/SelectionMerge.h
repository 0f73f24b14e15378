// How moxad merges the answers of the nodes to a selection query sent to
// every node of the domain.
#pragma once

#include <utility>
#include <vector>

#include "tarn/TarnWire.h"
#include "tarn/tn.h"

namespace tarn::wire {

// `rows`: the records of every node, in arrival order; `errors`: the failed
// records; `okParts`: the nodes that answered without an error;
// `noneAnswered`: the answer when no node did. A node where no manager
// serves the class, or that cannot be reached, adds no rows; any other
// failure (a manager that failed the query or went away under it) follows
// the rows, so the client knows the answer is not whole.
inline std::vector<AnswerRecord> mergeSelectionAnswers(std::vector<AnswerRecord> rows,
                                                       std::vector<AnswerRecord> errors,
                                                       std::size_t okParts, AnswerRecord noneAnswered) {
  if (okParts == 0) {
    rows.push_back(errors.empty() ? std::move(noneAnswered) : std::move(errors.front()));
    return rows;
  }
  for (auto& e : errors) {
    if (e.errnum != TN_E_NO_SUCH_CLASS && e.errnum != TN_E_NODE_UNREACHABLE) rows.push_back(std::move(e));
  }
  return rows;
}

}  // namespace tarn::wire
