// Work items: start, end, execute (logic decks and command buffers),
// evaluation; and the diagnosis of history and binder results.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "ixo_qxt.h"
#include "wexae.h"
#include "wexae_internal.h"
#include "wexae_model.h"

namespace {

// The copy is made with malloc and nothing here keeps the pointer, so the caller owns it. The
// length leaves out the closing zero: "abc" takes 4 bytes and reports 3. With a null output the
// length is not written either; when malloc fails, the output is null and the length 0.
void handOut(const std::string& text, char** output, unsigned* outputLength) {
  if (output == nullptr) return;
  *output = static_cast<char*>(std::malloc(text.size() + 1));
  if (*output != nullptr) {
    std::memcpy(*output, text.c_str(), text.size() + 1);
    if (outputLength != nullptr) *outputLength = static_cast<unsigned>(text.size());
  } else if (outputLength != nullptr) {
    *outputLength = 0;
  }
}

std::size_t pendingOrders(const Ixo_WEXAE* e) {
  std::size_t n = 0;
  for (const AgentQueue* q : e->queues) n += q->orders.size();
  return n;
}

// Does not look at workItemOpen itself; callers test it first, since opening twice would use up a
// number and overwrite the start time of the running item.
void openWorkItem(wexae::Model& m) {
  ++m.workItem;
  wexae::wallStamp(m.workItemSeconds, m.workItemMicros);
  m.workItemOpen = true;
}

const char* checkText(int rc) {
  switch (rc) {
    case IXO_QXT_INVALID:
      return "27 bytes or less";
    case IXO_QXT_BAD_BOM:
      return "no byte-order mark";
    case IXO_QXT_BAD_LENGTH:
      return "bad declared length";
    case IXO_QXT_SHORT:
      return "shorter than its declared length";
    case IXO_QXT_BAD_XOR:
      return "check sum does not match";
    case IXO_QXT_BAD_LAYOUT:
      return "bad layout";
    default:
      return "unknown fault";
  }
}

// One command of a command buffer; answers its lines, false when the
// command is not understood.
bool runCommand(Ixo_WEXAE* e, const std::string& command, std::string& out) {
  std::istringstream in(command);
  std::string verb, arg;
  in >> verb;
  // Takes the rest of the line as one argument, inner blanks included, so "show my app" looks for
  // "my app". A verb alone leaves arg empty.
  std::getline(in >> std::ws, arg);
  wexae::Model& m = *e->model;
  if (verb == "evaluate" && arg.empty()) {
    wexae::evaluate(e);
    out += "evaluated: " + m.binderLog + "\n";
    return true;
  }
  if (verb == "stamp" && arg.empty()) {
    out += e->deckLoaded ? "deck: " + e->deckStamp + " level " + std::to_string(e->deckLevel) + "\n"
                         : std::string("deck: none\n");
    return true;
  }
  if (verb == "resources") {
    const std::string pattern = arg.empty() ? "*" : arg;
    std::string list;
    std::size_t n = 0;
    for (const auto& [name, res] : m.resources) {
      // The plain comparison makes an exact name match, whatever matchPattern makes of its
      // characters.
      if (pattern == "*" || wexae::matchPattern(pattern, name) || pattern == name) {
        list += "  " + res->name + "\n";
        ++n;
      }
    }
    out += "resources: " + std::to_string(n) + "\n" + list;
    return true;
  }
  if (verb == "show" && !arg.empty()) {
    IxoResource* r = m.find(arg);
    if (r == nullptr) {
      out += "show: no resource " + arg + "\n";
      return true;
    }
    out += "resource: " + r->name + "\n";
    for (const auto& [name, v] : r->vars) {
      out += "  " + *name + " = " + std::to_string(v.number);
      if (v.hasText) out += " (" + v.text.str() + ")";
      out += "\n";
    }
    return true;
  }
  out += "unknown command: " + command + "\n";
  return false;
}

}  // namespace

int IXOinsStartWorkitem(Ixo_WEXAE* e) {
  if (e == nullptr) return IXO_RC_BAD_ARGUMENT;
  if (e->frozen) return IXO_RC_NO_SNAPSHOT;
  if (e->model->workItemOpen) return IXO_RC_NOTHING;
  openWorkItem(*e->model);
  return IXO_RC_OK;
}

// The evaluation runs while the item still counts as open and before the orders are counted, so
// any orders it queues are in the reported total. An item need not be open: the call then
// evaluates all the same and reports the latest number.
int IXOinsEndWorkitem(Ixo_WEXAE* e, char** output, unsigned* outputLength) {
  if (e == nullptr) return IXO_RC_BAD_ARGUMENT;
  if (e->frozen) return IXO_RC_NO_SNAPSHOT;
  wexae::Model& m = *e->model;
  wexae::evaluate(e);
  m.workItemOpen = false;
  char text[200];
  std::snprintf(text, sizeof text, "Work item %llu ended: %s; %zu orders queued\n",
                static_cast<unsigned long long>(m.workItem), m.binderLog.c_str(), pendingOrders(e));
  handOut(text, output, outputLength);
  return IXO_RC_OK;
}

int IXOinsEvaluate(Ixo_WEXAE* e) {
  if (e == nullptr) return IXO_RC_BAD_ARGUMENT;
  if (e->frozen) return IXO_RC_NO_SNAPSHOT;
  wexae::evaluate(e);
  return IXO_RC_OK;
}

int IXOinsExecuteWorkitem(Ixo_WEXAE* e, const void* buffer, long length, char** output,
                          unsigned* outputLength) {
  // Cleared before the first check, so returns that hand out no text still leave defined values.
  if (output != nullptr) *output = nullptr;
  if (outputLength != nullptr) *outputLength = 0;
  if (e == nullptr) return IXO_RC_BAD_ARGUMENT;
  if (e->frozen) return IXO_RC_NO_SNAPSHOT;
  // A negative length must stop here: cast to size_t, -1 would become the largest size there is.
  // Length 0 passes and is left to ixo_checkWorkitem.
  if (buffer == nullptr || length < 0) {
    handOut("Work item refused: no buffer\n", output, outputLength);
    return IXO_RC_BAD_WORKITEM;
  }
  const auto size = static_cast<std::size_t>(length);
  // Every word of what was handed over must XOR to 0, also bytes beyond the
  // declared length: the caller's check covers the whole buffer.
  int check = ixo_checkWorkitem(buffer, size);
  ixo_qxt_head_t head{};
  if (check == IXO_QXT_OK) check = ixo_qxt_readHead(buffer, size, &head);
  if (check != IXO_QXT_OK) {
    handOut(std::string("Work item refused: ") + checkText(check) + "\n", output, outputLength);
    return IXO_RC_BAD_WORKITEM;
  }
  if (head.kind != IXO_QXT_KIND_LOGIC_DECK && head.kind != IXO_QXT_KIND_COMMAND_BUFFER) {
    handOut("Work item refused: not a logic deck or command buffer\n", output, outputLength);
    return IXO_RC_BAD_WORKITEM;
  }
  // Read every section before anything changes, so a refused item leaves
  // the model as it was.
  std::string stamp;
  std::uint32_t level = 0;
  bool haveLevel = false;
  std::vector<std::string> commands;
  std::size_t offset = 0;
  ixo_qxt_section_t sec{};
  while (ixo_qxt_nextSection(buffer, &head, &offset, &sec) == 1) {
    const std::string payload(reinterpret_cast<const char*>(sec.data), sec.length);
    if (head.kind == IXO_QXT_KIND_LOGIC_DECK) {
      if (sec.tag == IXO_QXT_SEC_STAMP) stamp = payload;
      // A level section of another length is skipped, so a deck with no other level is refused
      // below. If a tag occurs twice, the later section wins.
      if (sec.tag == IXO_QXT_SEC_LEVEL && sec.length == 4) {
        level = ixo_qxt_decU32(sec.data, head.byteOrder);
        haveLevel = true;
      }
    } else if (sec.tag == IXO_QXT_SEC_COMMAND) {
      commands.push_back(payload);
    }
  }
  // A separate flag is needed because level is 0 both when unset and when a deck declares 0, which
  // is accepted. A missing stamp is accepted too and stays empty.
  if (head.kind == IXO_QXT_KIND_LOGIC_DECK && !haveLevel) {
    handOut("Work item refused: logic deck without a logic level\n", output, outputLength);
    return IXO_RC_BAD_WORKITEM;
  }

  wexae::Model& m = *e->model;
  // An item the caller opened stays open for further calls; otherwise this call opens one of its
  // own and closes it after the evaluation.
  const bool ownItem = !m.workItemOpen;
  if (ownItem) openWorkItem(m);
  std::string out;
  int rc = IXO_RC_OK;
  if (head.kind == IXO_QXT_KIND_LOGIC_DECK) {
    e->deckLoaded = true;
    e->deckStamp = stamp;
    e->deckLevel = level;
    m.globalEvent("Logic deck loaded: " + stamp + " level " + std::to_string(level));
    out = "Logic deck loaded: " + stamp + " level " + std::to_string(level) + "\n";
  } else {
    for (const std::string& c : commands) {
      // An unknown command does not stop the buffer. For "stamp", "foo", "evaluate" the first and
      // last still run, the text names foo, and the return code is IXO_RC_NOTHING.
      if (!runCommand(e, c, out)) rc = IXO_RC_NOTHING;
    }
    m.globalEvent("Command buffer run: " + std::to_string(commands.size()) + " commands");
  }
  wexae::evaluate(e);
  if (ownItem) m.workItemOpen = false;
  handOut(out, output, outputLength);
  return rc;
}

// ---- Diagnosis iterators ---------------------------------------------

namespace {

// Index counts from 0 in each walk, apart from the record's own number. A callback ends the walk
// by returning 0, which still gives IXO_RC_OK. The message pointer belongs to the walked copy, so
// a callback must copy text it wants to keep.
int walkHistory(const std::deque<wexae::HistoryRecord>& records, const char* header, Ixo_HistoryCallback cb,
                void* ctx) {
  // A copy: a callback may add records.
  const std::deque<wexae::HistoryRecord> walk = records;
  unsigned index = 0;
  for (const wexae::HistoryRecord& h : walk) {
    if (cb(h.number, h.seconds, h.micros, h.value, index++, header, h.message.c_str(), ctx) == 0) break;
  }
  return IXO_RC_OK;
}

}  // namespace

int IXOResourceForEachHistoryMsg(IxoResource* r, Ixo_HistoryCallback cb, void* ctx) {
  if (r == nullptr || cb == nullptr) return IXO_RC_BAD_ARGUMENT;
  return walkHistory(r->history.records(), nullptr, cb, ctx);
}

int IXOforEachGlobalHistoryMsg(Ixo_WEXAE* e, Ixo_HistoryCallback cb, void* ctx) {
  if (e == nullptr || cb == nullptr) return IXO_RC_BAD_ARGUMENT;
  return walkHistory(e->model->globalHistory, nullptr, cb, ctx);
}

const IxoBinderResults* IXOgetLastBinderResults(Ixo_WEXAE* e) {
  return e != nullptr ? &e->model->binder : nullptr;
}

// Points into the model's own string, so it goes stale once the log is changed or the model is
// destroyed.
const char* IXOgetLastBinderLog(Ixo_WEXAE* e) { return e != nullptr ? e->model->binderLog.c_str() : nullptr; }

// Appends to text and never clears it, so several dumps can share one string. A null result and
// evaluation 0, meaning none has run, each end after one line, such as "Binder results: none".
void dump_bp(const IxoBinderResults* b, IString& text, const char* title) {
  text.append(title != nullptr ? title : "Binder results");
  if (b == nullptr) {
    text.append(": none\n");
    return;
  }
  if (b->evaluation == 0) {
    text.append(": no evaluation yet\n");
    return;
  }
  text.appendf(": evaluation %llu, %u changed resources\n", static_cast<unsigned long long>(b->evaluation),
               b->changedResources);
  if (b->lines.empty()) text.append("  nothing changed\n");
  for (const wexae::BinderLine& l : b->lines) {
    text.append("  ");
    text.append(l.text.c_str());
    text.append("\n");
  }
}
