// The event-server publisher.
#include "pubvek/PubVEK.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "publisher/PubError.h"
#include "publisher/pub_msg.h"
#include "pubvek/PubVekText.h"
#include "vek_api.h"

namespace {

// Turns each event row into a text and hands it to the event-delivery client through one handle
// that is opened late. publish() builds the text in iv_event, deletes the row, opens the handle if
// there is none, and puts the text. A refused put closes and reopens the handle and puts the same
// iv_event again. A failed open is logged and thrown as PubError, which ends that publish() call.
constexpr char kConfigFileName[] = "/etc/Sarvo/vek/zalPublisher.conf";
constexpr char kConfigProblemDetail[] = "'%s' 'Publisher=%s', 'ConfigPath=%s'";
constexpr char kFirstOpenFailed[] = "Configuration file syntax error.\n";
constexpr char kReopenFailed[] = "VEK OQA return code != 0";

// Cuts a text that is too long and still terminates it.
void copyText(char* to, std::size_t size, const char* from) { std::snprintf(to, size, "%s", from); }

// The first IPv4 address of `name` in dotted form and its official name
// (either left empty when the resolver has none).
void resolveHost(const char* name, std::string* address, std::string* official) {
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the sockaddr_in cast below valid.
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return;
  char dotted[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  if (in != nullptr && ::inet_ntop(AF_INET, &in->sin_addr, dotted, sizeof dotted) != nullptr)
    *address = dotted;
  // Both results are copied into strings before freeaddrinfo releases the list they come from.
  if (found->ai_canonname != nullptr) *official = found->ai_canonname;
  ::freeaddrinfo(found);
}

}  // namespace

PubVEK::PubVEK(const char* configPath, const char* moduleName, PubOqaBuffer firstOpen)
    : iv_moduleName(moduleName != nullptr ? moduleName : ""),
      iv_configName(configPath != nullptr ? configPath : ""),
      firstOpen_(firstOpen) {
  publisher_trace("PubVEK()");
  copyText(iv_ipAddress, sizeof iv_ipAddress, PubVekText::kDefaultOrigin);
  copyText(iv_host, sizeof iv_host, PubVekText::kDefaultHost);
  // The zeroed buffer and the size less one keep the last byte 0 even if gethostname cuts the name
  // without terminating it.
  char name[kHostSize] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return;
  std::string address;
  std::string official;
  resolveHost(name, &address, &official);
  if (!address.empty()) copyText(iv_ipAddress, sizeof iv_ipAddress, address.c_str());
  if (!official.empty()) copyText(iv_host, sizeof iv_host, official.c_str());
}

PubVEK::~PubVEK() {
  publisher_trace("~PubVEK()");
  pub_oqa_close(&iv_vekHandle);
}

void PubVEK::addBaseAttributes(const ixo_evt_table_row_t* row, char* text) {
  PubVekText::addBaseAttributes(row, text);
}

// The date is the time of building, not a value from the row. The returned pointer is iv_event,
// which the next call overwrites.
const char* PubVEK::createEvent(const ixo_evt_table_row_t* row) {
  const std::string date = PubVekText::dateText(std::time(nullptr));
  return PubVekText::createEvent(row, iv_ipAddress, iv_host, date.c_str(), iv_event);
}

int PubVEK::put(const char* text) { return pub_oqa_publish(&iv_vekHandle, text, putPause_); }

void PubVEK::open(PubOqaBuffer buffer, const char* failureText) {
  if (pub_oqa_open(&iv_vekHandle, iv_configName.c_str(), buffer) == 0) {
    // Only successful opens count, so after a failed first open the next attempt still uses
    // firstOpen_.
    opens_++;
    return;
  }
  char detail[kPubTextSize];
  std::snprintf(detail, sizeof detail, kConfigProblemDetail, kConfigFileName, iv_moduleName.c_str(),
                iv_configName.c_str());
  // The length passed includes the terminating null.
  publisher_sysmsg(kPubTmplConfigProblem, __FILE__, __LINE__, "1.0", 1, detail,
                   static_cast<int>(std::char_traits<char>::length(detail) + 1), nullptr);
  throw PubError(kPubTmplConfigProblem, failureText);
}

void PubVEK::publish(void* event) {
  publisher_trace("PubVEK::publish()");
  auto* row = static_cast<ixo_evt_table_row_t*>(event);
  if (row == nullptr) return;
  createEvent(row);
  // The row is released before open(), which may throw; from here on only iv_event is needed.
  PubData::deleteQXTTableRow(row);
  // A null handle with opens_ above 0 means an earlier reopen failed; the buffer file is then
  // kept, whatever firstOpen_ says.
  if (iv_vekHandle == nullptr) open(opens_ == 0 ? firstOpen_ : PubOqaBuffer::kKeep, kFirstOpenFailed);
  const int rc = put(iv_event);
  if (rc == 0) return;
  publisher_tracef("PubVEK::publish() VEK OQA return code: %i", rc);
  // The buffer file keeps what the old handle could not send yet; the new
  // handle sends it first, then this event.
  pub_oqa_close(&iv_vekHandle);
  open(PubOqaBuffer::kKeep, kReopenFailed);
  publisher_trace("PubVEK::publish() VEK OQA restarted.");
  // A second refusal is only traced: there is no third try and no exception, and the handle stays
  // open.
  if (put(iv_event) != 0)
    publisher_tracef("PubVEK::publish() event not taken after the restart: %s", iv_event);
}
