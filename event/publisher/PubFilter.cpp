/*
 * Decides whether an event row is published and rewrites it in place on the way.
 * checkEventAttributes forms a category from family and type, translates names and words, adds
 * derived states, and then has createAttributeEventReason match the row against
 * EVENT_REASON_TABLE. Later steps read columns that earlier ones wrote, so the order matters. The
 * check functions hold just the numeric conditions, while the table says which columns feed them.
 * Texts are put together in one buffer per thread, so a thread must finish with one before it
 * builds the next.
 */
#include "publisher/PubFilter.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "publisher/PubData.h"
#include "publisher/PubTables.h"
#include "publisher/pub_msg.h"

namespace {
// Limits both the reason list and the bracketed state: text beyond 1023 characters is cut to leave
// room for the terminator.
constexpr std::size_t kReasonBufferSize = 1024;
// The reason list and the bracketed operational state are built here.
thread_local char cv_tempStr[kReasonBufferSize];

bool startsWith(const char* s, const char* prefix) {
  return s != nullptr && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

int intVal(const ixo_evt_table_row_t* row, int col) { return PubData::getQXTTableRowIntVal(row, col); }
const char* strVal(const ixo_evt_table_row_t* row, int col) {
  return PubData::getQXTTableRowStrVal(row, col);
}

void addCol(ixo_evt_table_row_t* row, int col, int value, const char* text) {
  PubData::setCol(row, col, value, text);
}

void addStatus(ixo_evt_table_row_t* row, int col, const ixo_state_status_t& s) {
  addCol(row, col, s.num, s.string != nullptr ? s.string : "");
}

// Appends without ever running past the buffer.
void append(char* buffer, std::size_t size, const char* s) {
  const std::size_t have = strnlen(buffer, size);
  if (have + 1 >= size || s == nullptr) return;
  std::size_t n = std::strlen(s);
  // Cuts the text to what still fits. With 1020 of 1024 bytes used and 10 to add, 3 are copied and
  // the terminator lands in the last byte, 1023.
  if (have + n >= size) n = size - 1 - have;
  std::memcpy(buffer + have, s, n);
  buffer[have + n] = '\0';
}

bool oneOf(int v, std::initializer_list<int> values) {
  for (int x : values)
    if (v == x) return true;
  return false;
}

// Resource type from the translation's type word.
int typeFromWord(const std::string& word) {
  static const struct {
    const char* prefix;
    int type;
  } kTypes[] = {{"Fixed", 1},        {"Float", 2}, {"Concurrent", 4}, {"ResGroup", 8},
                {"Equivalency", 16}, {"Node", 32}, {"Cluster", 64}};
  // Only the start of the word has to match, so "Floating" gives 2. A word that matches no entry
  // gives 0.
  for (const auto& t : kTypes)
    if (startsWith(word.c_str(), t.prefix)) return t.type;
  return 0;
}

void ignore(const char* why, const char* what) {
  // Tested first so that a dropped event costs no string building while tracing is off.
  if (!publisher_tracing()) return;
  std::string t = why;
  t += what != nullptr ? what : "";
  publisher_trace(t.c_str());
}
}  // namespace

// Turns name/type/class[/node] into class:name[:node] and puts the type in typeWord. For example
// "db?one/Fixed/Res.App/node1" gives "Res.App:db/one:node1" and "Fixed"; without "/node1" the
// result is "Res.App:db/one". A null name, an empty first part or fewer than two slashes returns 1
// and leaves both outputs alone. Results are appended, so callers pass empty strings.
int PubFilter::translateResourceName(const char* engineName, std::string& newName, std::string& typeWord) {
  const char* first = engineName != nullptr ? std::strchr(engineName, '/') : nullptr;
  const char* second = first != nullptr ? std::strchr(first + 1, '/') : nullptr;
  if (first == nullptr || first == engineName || second == nullptr) {
    if (publisher_tracing()) {
      std::string t = "translateResourceName() res name: ";
      t += engineName != nullptr ? engineName : "";
      t += " not translated";
      publisher_trace(t.c_str());
    }
    return 1;
  }
  std::string name(engineName, static_cast<std::size_t>(first - engineName));
  // The name part cannot hold a slash, since the slash separates the parts. It carries '?' in its
  // place, which is turned back only after the split.
  for (char& c : name)
    if (c == '?') c = '/';
  typeWord.append(first + 1, static_cast<std::size_t>(second - first - 1));
  const char* third = std::strchr(second + 1, '/');
  std::string result;
  if (third == nullptr) {
    result = std::string(second + 1) + ":" + name;
  } else {
    result = std::string(second + 1, static_cast<std::size_t>(third - second - 1)) + ":" + name + ":" +
             (third + 1);
  }
  newName += result;
  if (publisher_tracing()) {
    std::string t = "translateResourceName() old res name: ";
    t += engineName;
    t += " new res name: ";
    t += result;
    publisher_trace(t.c_str());
  }
  return 0;
}

// Returns 0 to publish the row and 1 to ignore it. An ignored row may already have been changed,
// because columns are rewritten as the checks go along.
int PubFilter::checkEventAttributes(ixo_evt_table_row_t* row) {
  if (row == nullptr) return 1;
  // A row that already has a category is let through as it is, so names are not translated and
  // states not derived a second time.
  if (intVal(row, 4) >= 1) return 0;
  const int family = intVal(row, 0);
  const int type = intVal(row, 1);
  // Family and type are whatever 32-bit values the row holds: the category
  // is formed wide, so an odd row is ignored rather than overflowed.
  const std::int64_t wide = static_cast<std::int64_t>(family) * 10 + type;
  // Family 1 and type 3 give 13. Anything outside 0 to 99 becomes -1, which is not in the accepted
  // list.
  int code = wide >= 0 && wide <= 99 ? static_cast<int>(wide) : -1;
  if (!oneOf(code, {11, 12, 13, 21, 23})) {
    if (publisher_tracing()) {
      char what[96];
      std::snprintf(what, sizeof what, "Family: %i, Type: %i, Category: %i", family, type, code);
      ignore("checkEventAttributes() ignore event: ", what);
    }
    return 1;
  }
  // Done before column 4 is written, so the branches below and the reason table see 22. A row
  // whose own family and type form 22 has been ignored above.
  if (code == 11) code = 22;
  addCol(row, 4, code, "");

  if (code == 13) {
    // Only the low four bits count: 0x12 gives 2 and so "True", while 0x13 gives 3 and "False".
    const int winning = intVal(row, 63) & 0xF;
    PubData::setQXTTableRowStrVal(row, 63, winning == 2 || winning == 4 ? "True" : "False");
    // The priority sits in bits 24 to 27: 0x02000000 gives 2, which is "High". 0 and 1 give "Low",
    // and 3 or more gives "Force".
    const int prio = (intVal(row, 62) & 0x0F000000) >> 24;
    PubData::setQXTTableRowStrVal(row, 62, prio <= 1 ? "Low" : prio == 2 ? "High" : "Force");
    const char* source = strVal(row, 59);
    if (source != nullptr) {
      if (!startsWith(source, "Operator") && !startsWith(source, "ExtSched") &&
          !startsWith(source, "Automation") && !startsWith(source, "UNKNOWN") &&
          !startsWith(source, "zenor")) {
        ignore("checkEventAttributes() ignore request event: ", source);
        return 1;
      }
      // A request from this source passes only if its consumer list contains "RUK", and the list
      // is then narrowed to that one name. A row with no source at all skips these tests.
      if (startsWith(source, "zenor")) {
        const char* consumers = strVal(row, 2);
        if (consumers == nullptr || std::strstr(consumers, "RUK") == nullptr) {
          ignore("checkEventAttributes() ignore request event. Source: ", source);
          return 1;
        }
        PubData::setQXTTableRowStrVal(row, 2, "RUK");
      }
    }
    const char* reqType = strVal(row, 58);
    if (startsWith(reqType, "lock"))
      PubData::setQXTTableRowStrVal(row, 61, "Lock");
    else if (startsWith(reqType, "desiredMove"))
      PubData::setQXTTableRowStrVal(row, 61, "Move");
  }

  if (code == 12) {
    const char* rel = strVal(row, 53);
    if (rel != nullptr) {
      // "bind/" is dropped first so that the word table can match at the start: "bind/StartsAfter"
      // becomes "StartsAfter" and then "StartAfter".
      std::string name = startsWith(rel, "bind/") ? rel + 5 : rel;
      static const struct {
        const char* engine;
        const char* admin;
      } kWords[] = {{"DependsOn", "DependsOnAny"},
                    {"StartsAfter", "StartAfter"},
                    {"StopsAfter", "StopAfter"},
                    {"ForceDown", "ForcedDownBy"}};
      for (const auto& w : kWords) {
        // A match replaces the whole name, not just the matched part, so whatever followed the
        // word is lost. "DependsOnAny" also matches the first entry and comes out unchanged.
        if (startsWith(name.c_str(), w.engine)) {
          name = w.admin;
          break;
        }
      }
      PubData::setQXTTableRowStrVal(row, 53, name.c_str());
      static const char* const kKnown[] = {"StartAfter",   "DependsOnAny",   "HasMember",
                                           "Collocated",   "AntiCollocated", "Affinity",
                                           "AntiAffinity", "StopAfter",      "ForcedDownBy"};
      // Tested after the translation, because the list holds the translated words. The new name
      // has been stored by then, even for a row that is ignored here.
      bool known = false;
      for (const char* k : kKnown) known = known || startsWith(name.c_str(), k);
      if (!known) {
        ignore("checkEventAttributes() ignore relationship event: ", name.c_str());
        return 1;
      }
    }
    // Both ends of the relationship are translated separately; one that cannot be translated keeps
    // its text.
    for (int col : {54, 56}) {
      std::string newName;
      std::string word;
      if (translateResourceName(strVal(row, col), newName, word) == 0)
        PubData::setQXTTableRowStrVal(row, col, newName.c_str());
    }
  }

  if (code == 21 || code == 22 || code == 13) {
    std::string newName;
    std::string word;
    // Category 13 carries its resource name in column 60 and gets the result in column 8, where
    // the later steps look for it. The other two are translated within column 8.
    const int nameCol = code == 13 ? 60 : 8;
    const bool done = translateResourceName(strVal(row, nameCol), newName, word) == 0;
    if (done) {
      if (code == 13)
        addCol(row, 8, 0, newName.c_str());
      else
        PubData::setQXTTableRowStrVal(row, 8, newName.c_str());
    }
    // Category 21 is left out: its column 9 keeps the type that came with the row, which is read
    // further down.
    if (code == 22 || code == 13) addCol(row, 9, done ? typeFromWord(word) : 0, nullptr);
  }

  if (code == 22) {
    const char* domain = strVal(row, 3);
    const char* name = strVal(row, 8);
    // The question mark is compared as a plain character, not as a wildcard. A row without a
    // domain or a name is not dropped here.
    if (domain != nullptr && name != nullptr && std::strncmp(domain, "ZENOR?", 6) == 0) {
      ignore("checkEventAttributes() ignore cluster event: ", name);
      return 1;
    }
  }

  if (code == 21) {
    addStatus(row, 36, IXO_STATE_HEALTH[0]);
    addStatus(row, 37, IXO_STATE_HEALTH[0]);
    const int resType = intVal(row, 9);
    // The prefix can match because column 8 has been translated by now, which puts the class
    // first: "eth0/Fixed/Quor.NetworkInterface/node1" has become
    // "Quor.NetworkInterface:eth0:node1". Column 28 must be set before createCommonAttributes,
    // which derives the observed and desired states from it.
    if ((resType == 1 && startsWith(strVal(row, 8), "Quor.NetworkInterface")) || resType == 16 ||
        resType == 32)
      addStatus(row, 28, IXO_STATE_DESIRED[1]);
    createCommonAttributes(row);
    // Column 73 now holds the control state that createCommonAttributes has just stored there, so
    // this test has to follow that call.
    if (oneOf(intVal(row, 73), {64, 128, 4096, 16384, 32768, 32776, 32777}))
      addStatus(row, 12, IXO_STATE_FLAG_EXCLUDED[1]);
  }

  createAttributeEventReason(row);

  const char* reasons = strVal(row, 5);
  // "[]" means that no table entry matched. A list that begins with "[Unknown" is treated the same
  // way, and the row is ignored.
  if (reasons != nullptr && !startsWith(reasons, "[Unknown") && std::strcmp(reasons, "[]") != 0) return 0;
  if (publisher_tracing()) {
    publisher_trace("checkEventAttributes() printQXTTableRow start ----");
    PubData::printQXTTableRow(row);
    publisher_trace("checkEventAttributes() printQXTTableRow end   ----");
    const char* name = strVal(row, 8);
    ignore("checkEventAttributes() ignore event with unknown reason. Resource: ",
           name != nullptr ? name : "unkown");
  }
  return 1;
}

// Lists each matching reason in table order, for example "[a,b]", and stores it in column 5.
// Severity and message come from the match with the highest reason number, so with 300 and 640
// both matched, 640 decides. With no match above number 0, severity 0 and message 136 remain.
void PubFilter::createAttributeEventReason(ixo_evt_table_row_t* row) {
  char* list = cv_tempStr;
  list[0] = '\0';
  append(list, kReasonBufferSize, "[");
  const int code = intVal(row, 4);
  int maxReason = 0;
  int maxSeverity = 0;
  int maxMsgId = 136;
  bool first = true;
  for (int i = AX_START_REASON_CHECK; i < EVENT_REASON_TABLE_SIZE; ++i) {
    const EventReason& r = EVENT_REASON_TABLE[i];
    // An entry applies if it is marked for configuration or for any event, or if its type leads to
    // this row's category. The range test comes before the type is used as an index.
    if (r.eventType != AX_CONFIG_EVENT && r.eventType != AX_ANY_EVENT &&
        !(r.eventType >= 0 && r.eventType < EVENT_CATEGORY_SIZE && EVENT_CATEGORY[r.eventType].num == code))
      continue;
    // Column number 0 in the table stands for an unused parameter and gives the value 0, so column
    // 0 itself cannot be fed to a check.
    auto p = [&](int col) { return col != 0 ? intVal(row, col) : 0; };
    const int p1 = p(r.param1), p2 = p(r.param2), p3 = p(r.param3), p4 = p(r.param4), p5 = p(r.param5);
    int hit = 0;
    switch (r.checkFunction) {
      case FUNC_CHECK_STATUS_CHANGED:
        hit = checkStatusChanged(r.reasonNum, p1, p2);
        break;
      case FUNC_CHECK_STARTED_FINISHED:
        hit = checkStartedFinished(r.reasonNum, p1, p2, p3, p4);
        break;
      case FUNC_CHECK_PROBLEM:
        hit = checkProblem(r.reasonNum, p1, p2, p3, p4);
        break;
      case FUNC_CHECK_WARNING:
        hit = checkWarning(r.reasonNum, p1, p2, p3);
        break;
      case FUNC_CHECK_OK:
        hit = checkOk(r.reasonNum, p1, p2, p3, p4, p5);
        break;
      case FUNC_CHECK_CONFIG_CHANGED:
        hit = checkConfigChanged(r.reasonNum, p1, p2);
        break;
      case FUNC_CHECK_DEFAULTS:
        hit = checkDefaults(r.reasonNum, maxReason, p1);
        break;
      default:
        hit = 0;
        break;
    }
    if (hit != 1) continue;
    if (!first) append(list, kReasonBufferSize, ",");
    first = false;
    append(list, kReasonBufferSize, r.reasonStr);
    // Strictly greater, so of two entries with the same number the first one keeps its severity
    // and message.
    if (r.reasonNum > maxReason) {
      maxReason = r.reasonNum;
      maxSeverity = r.eventSeverity;
      maxMsgId = r.msgId;
    }
  }
  append(list, kReasonBufferSize, "]");
  addCol(row, 5, 0, list);
  addCol(row, 6, maxSeverity, nullptr);
  PubData::createAttributeEventMessage(row, maxMsgId);
}

void PubFilter::createAttributeCommonControl(const ixo_evt_table_row_t* row, int index,
                                             ixo_state_status_t* status) {
  if (ixo_state_getCommonControlState(intVal(row, index == 0 ? 71 : 72), status) != 0)
    *status = IXO_STATE_CONTROLLABLE[0];
}

// The index picks one of two parallel sets of columns. The compound state is derived from the
// operational one, so it is tried only if that succeeded; if either step fails, both get their
// fallback values together.
void PubFilter::createAttributeCommonObservedOperational(const ixo_evt_table_row_t* row, int index,
                                                         ixo_state_status_t* observed,
                                                         ixo_state_status_t* operational,
                                                         ixo_state_status_t* compound) {
  const int o = index == 0 ? 26 : 27, d = index == 0 ? 28 : 29, a = index == 0 ? 32 : 33,
            c = index == 0 ? 24 : 25, k = index == 0 ? 73 : 74;
  int rc = ixo_state_getCommonObservedOperationalStates(
      intVal(row, o), intVal(row, d), intVal(row, a), intVal(row, c), intVal(row, k), observed, operational);
  if (rc == 0) rc = ixo_state_getCommonCompoundState(operational, compound);
  if (rc != 0) {
    *operational = IXO_STATE_COMMON_OPERATIONAL[0];
    *compound = IXO_STATE_COMMON_COMPOUND[1];
  }
}

void PubFilter::createAttributeCommonDesired(const ixo_evt_table_row_t* row, int index,
                                             ixo_state_status_t* status) {
  if (ixo_state_getCommonDesiredState(intVal(row, index == 0 ? 28 : 29), intVal(row, index == 0 ? 73 : 74),
                                      status) != 0)
    *status = IXO_STATE_COMMON_DESIRED[0];
}

// Control states come first, because they are written to columns 73 and 74, and both the observed
// and the desired derivations read them from there. Each pass handles both column sets before the
// next begins.
void PubFilter::createCommonAttributes(ixo_evt_table_row_t* row) {
  for (int index = 0; index < 2; ++index) {
    ixo_state_status_t control{0, "Null"};
    createAttributeCommonControl(row, index, &control);
    addStatus(row, index == 0 ? 73 : 74, control);
  }
  for (int index = 0; index < 2; ++index) {
    // A failed derivation leaves the observed record as it was made here.
    ixo_state_status_t observed{0, "Unknown"};
    ixo_state_status_t operational{0, "Unknown"};
    ixo_state_status_t compound{1, "Warning"};
    createAttributeCommonObservedOperational(row, index, &observed, &operational, &compound);
    char* bracket = cv_tempStr;
    // An empty or null state text shows as "[Unknown]". The buffer is used again for the second
    // column set and later for the reason list.
    std::snprintf(
        bracket, kReasonBufferSize, "[%s]",
        operational.string != nullptr && *operational.string != '\0' ? operational.string : "Unknown");
    addStatus(row, index == 0 ? 39 : 40, observed);
    addCol(row, index == 0 ? 43 : 44, operational.num, bracket);
    addStatus(row, index == 0 ? 68 : 69, compound);
  }
  for (int index = 0; index < 2; ++index) {
    ixo_state_status_t desired{0, "NoChange"};
    createAttributeCommonDesired(row, index, &desired);
    addStatus(row, index == 0 ? 41 : 42, desired);
  }
}

int PubFilter::checkStatusChanged(int /*reasonNum*/, int param1, int param2) {
  return param1 != param2 ? 1 : 0;
}

// 300 and 310 are mirrored, as are 350 and 360: the special value must be on exactly one side. So
// 8, 1, 64 hits 300 and 8, 64, 1 hits 310, while 64 on both sides hits neither.
int PubFilter::checkStartedFinished(int reasonNum, int p1, int p2, int p3, int p4) {
  switch (reasonNum) {
    case 22:
      return p1 == 0 && p2 != 0;
    case 24:
      return p1 == 1 && p2 != 1;
    case 300:
      return p1 == 8 && p2 != 64 && p3 == 64;
    case 310:
      return p1 == 8 && p2 == 64 && p3 != 64;
    case 320:
      return p1 == 32 && p2 == 1 && p3 == 0;
    case 330:
      return p1 == 32 && p2 == 0 && p3 == 1 && p4 != 2;
    case 350:
      return p1 != 32 && p2 == 4096 && p3 != 4096;
    case 360:
      return p1 != 32 && p2 != 4096 && p3 == 4096;
    default:
      return 0;
  }
}

// Given the same values, 605 and number 440 in checkOk exclude each other, since they differ only
// in whether p4 is 1.
int PubFilter::checkProblem(int reasonNum, int p1, int p2, int p3, int p4) {
  switch (reasonNum) {
    case 605:
      return p1 == 32 && p2 != 512 && p3 == 512 && p4 == 1;
    case 610:
      return p1 == 16;
    case 630:
      return p1 == 1 && (p2 == 4 || p2 == 8);
    case 640:
      return p1 != 32 && p2 == 2 && p3 == 0;
    case 650:
      return p1 == 64 && p2 == 1;
    default:
      return 0;
  }
}

// Values that hit 530 also meet the condition of 520, for example 32, 512, 40. If both are listed,
// 530 has the higher number and sets the severity. At 39 only 520 is met.
int PubFilter::checkWarning(int reasonNum, int p1, int p2, int p3) {
  switch (reasonNum) {
    case 520:
      return p1 == 32 && (p2 == 512 || p2 == 1024);
    case 530:
      return p1 == 32 && (p2 == 512 || p2 == 1024) && p3 > 39;
    case 540:
      return p1 != 32 && (p2 == 4 || p2 == 16 || p2 == 32776 || p2 == 32777);
    default:
      return 0;
  }
}

// 410 and 420 differ only in p4, 512 against 4, so one set of values cannot hit both.
int PubFilter::checkOk(int reasonNum, int p1, int p2, int p3, int p4, int p5) {
  switch (reasonNum) {
    case 410:
      return p1 != 8 && p1 != 16 && p1 != 32 && p2 == 64 && p3 != 64 && p4 == 512 && p5 == 1;
    case 420:
      return p1 != 8 && p1 != 16 && p1 != 32 && p2 == 64 && p3 != 64 && p4 == 4 && p5 == 1;
    case 430:
      return p1 == 32 && p2 == 512 && p3 != 512;
    case 440:
      return p1 == 32 && p2 != 512 && p3 == 512 && p4 != 1;
    default:
      return 0;
  }
}

int PubFilter::checkConfigChanged(int reasonNum, int p1, int /*p2*/) {
  switch (reasonNum) {
    case 100:
      return p1 == 1;
    case 120:
      return p1 == 2;
    default:
      return 0;
  }
}

// Number 0 matches only while no reason above 0 has been found, so its result depends on which
// table entries were checked before it.
int PubFilter::checkDefaults(int reasonNum, int maxReason, int p1) {
  switch (reasonNum) {
    case 5:
      return p1 == 1;
    case 0:
      return maxReason == 0;
    default:
      return 0;
  }
}
