/*
 * Turns a suitable event row into an order with updated automation details and passes it to a
 * registered handler together with the queue. makeOrder() checks the row and builds the order,
 * publish() delivers it and frees what is left. The handler is shared by all PubTarn objects;
 * without it or without a queue the order is discarded.
 */
#include "publisher/PubTarn.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "publisher/PubData.h"
#include "publisher/pub_msg.h"
#include "wexae_action.h"

namespace {
std::atomic<PubTarn::ActionsHandler> gHandler{nullptr};

constexpr int kFamilyCol = 0, kKindCol = 1, kTypeCol = 9, kReferenceCol = 23, kDetailsCol = 70,
              kConstituentCol = 78;

int col(const ixo_evt_table_row_t* row, int c) { return PubData::getQXTTableRowIntVal(row, c); }

// The state array is a separate allocation, so it has to be released before its order.
void freeOrders(PubActionList& actions) {
  for (Action* a : actions) {
    delete[] a->automation_states;
    delete a;
  }
  actions.clear();
}
}  // namespace

PubTarn::PubTarn(WEXAQ* wexaQ) : iv_wexaQ(wexaQ) { publisher_trace("PubTarn()"); }

PubTarn::~PubTarn() {
  publisher_trace("~PubTarn()");
  iv_wexaQ = nullptr;
}

void PubTarn::setActionsHandler(ActionsHandler handler) { gHandler.store(handler); }

Action* PubTarn::makeOrder(const ixo_evt_table_row_t* row) {
  if (row == nullptr) return nullptr;
  if (col(row, kFamilyCol) != 2 || col(row, kKindCol) != 1) return nullptr;
  if (col(row, kDetailsCol) != 1) return nullptr;
  const char* ref = PubData::getQXTTableRowStrVal(row, kReferenceCol);
  if (ref == nullptr) return nullptr;
  void* address = nullptr;
  unsigned words[5] = {};
  // Only the address is required. Missing words stay 0: "0x10 1 2f" gives the address, then 1, 47
  // and three zeros. The address is meaningful only within the process that wrote it.
  const int read =
      std::sscanf(ref, "%p%x%x%x%x%x", &address, &words[0], &words[1], &words[2], &words[3], &words[4]);
  if (read < 1 || address == nullptr) return nullptr;

  const int type = col(row, kTypeCol);
  // The parentheses set all words to 0, so the types below fill in only what they have.
  auto* states = new std::int32_t[kDetailWords]();
  states[6] = 4;
  switch (type) {
    case 1:
    case 2:
    case 4:
    case 8:
      states[0] = col(row, 24);
      states[1] = col(row, 28);
      states[2] = col(row, 26);
      // Drops the bit 0x100 and keeps the rest: 0x102 becomes 2, Bound in IXO_STATE_BINDING.
      states[3] = col(row, 30) & ~0x100;
      states[4] = col(row, 32);
      states[5] = col(row, 73);
      states[7] = col(row, 39);
      states[8] = col(row, 41);
      states[9] = col(row, 43);
      states[10] = col(row, 68);
      break;
    case 16:
      states[0] = 16;  // InAutomation
      states[2] = col(row, 26);
      break;
    default:
      break;
  }
  auto* order = new Action(ACT_NONE, nullptr);
  order->requestedAction = ACT_UPDATE_AUTOMATION_DETAILS;
  order->target = static_cast<ResBase*>(address);
  order->targetHndl.header = words[0];
  order->targetHndl.id1 = words[1];
  order->targetHndl.id2 = words[2];
  order->targetHndl.id3 = words[3];
  order->targetHndl.id4 = words[4];
  order->parm.i = type;
  order->automation_state_length = kDetailWords;
  order->automation_states = states;
  if (type == 1 || type == 2 || type == 8) {
    const char* constituent = PubData::getQXTTableRowStrVal(row, kConstituentCol);
    // Null and empty both become the marker text.
    order->actConstituent = constituent != nullptr && *constituent != '\0' ? constituent : "-NONE-";
  }
  return order;
}

int PubTarn::publish(void* qxtRow) {
  publisher_trace("PubTarn::publish()");
  Action* order = makeOrder(static_cast<const ixo_evt_table_row_t*>(qxtRow));
  if (order == nullptr) return 0;
  PubActionList actions{order};
  // Read once, so the handler that is tested is also the one called, even if it is replaced
  // meanwhile.
  ActionsHandler handler = gHandler.load();
  if (iv_wexaQ != nullptr && handler != nullptr) {
    publisher_trace("PubTarn::publish(): Start update Tarn automation details.");
    handler(iv_wexaQ, actions);
    publisher_trace("PubTarn::publish(): End update Tarn automation details.");
  }
  // The bridge empties the list; whatever it left (or no bridge) is freed.
  freeOrders(actions);
  return 0;
}
