/*
 * Decides which publishers receive an event row and keeps their modules loaded, enabled or
 * disabled. publish() offers a row first to the built-in Tarn publisher and then to the configured
 * modules that isEventForPublisher() accepts. A module that throws is disabled on its own, so the
 * others still get the row, and a loaded one is started again by a later publish() after a waiting
 * time. loadPublisher() and unloadPublisher() change the module list in the shared configuration
 * that publish() walks through.
 */
#include "publisher/PubScheduler.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "pub_fail.h"
#include "publisher/PubAgent.h"
#include "publisher/PubData.h"
#include "publisher/PubError.h"
#include "publisher/PubFacade.h"
#include "publisher/pub_msg.h"

namespace {

void logDisabled(const std::string& name) { pubLog(kPubTmplOneDisabled, "'" + name + "'"); }

}  // namespace

// The configuration is new here and its file is read only by loadPublisher(). The agent is kept as
// a plain pointer and is used by later calls, so it must outlive them.
PubScheduler::PubScheduler(PubAgent* agent, WEXAQ* wexaQ)
    : agent_(agent), config_(std::make_unique<PubConfig>()), tarn_(wexaQ) {}

// Returns 2 when column 2 of the row names the publisher, 1 when the row's content qualifies, and
// 0 when the publisher should be skipped. publish() only distinguishes below 1 from the rest.
int PubScheduler::isEventForPublisher(const ixo_evt_table_row_t* row, const char* publisherName) {
  const std::string name = pubText(publisherName);
  int result = 0;
  const PubPublisherList consumers = PubConfig::createPublisherList(PubData::getQXTTableRowStrVal(row, 2));
  auto col = [row](int c) { return PubData::getQXTTableRowIntVal(row, c); };
  if (PubConfig::listContains(consumers, name.c_str()) != 0) {
    result = 2;
  } else {
    if (name != "RUK") {
      // Column 77 steers the comparison. With 0 there, the row qualifies if one of the four value
      // pairs differs, for example column 39 = 4 and column 40 = 512. With 1, differences do not
      // count; any other value qualifies without a difference. RUK skips this test and depends on
      // the next one.
      const int noChange = col(77);
      const bool differs =
          col(39) != col(40) || col(41) != col(42) || col(43) != col(44) || col(73) != col(74);
      if (noChange != 1 && (differs || noChange != 0)) result = 1;
    }
    if (result == 0) {
      const int family = col(0), kind = col(1);
      // Second chance for rows that are not state changes. Family 1 passes unless its kind is 3;
      // family 2 passes with kind 3, or with kind 1 if column 9 is 32 (System in RESOURCE_TYPE) or
      // column 80 is 1.
      if ((family == 1 && kind != 3) || (family == 2 && kind == 1 && (col(9) == 32 || col(80) == 1)) ||
          (family == 2 && kind == 3))
        result = 1;
    }
  }
  publisher_tracef("PubScheduler::isEventForPublisher() %s = %d", name.c_str(), result);
  return result;
}

void PubScheduler::publish(ixo_evt_table_row_t* row, PubPublishLock& held) {
  const int setting = agent_->getZenorPublisher()->getPublishersReleasing(held);
  if (publisher_tracing()) {
    publisher_trace("PubScheduler::publish() printQXTTableRow start ----");
    PubData::printQXTTableRow(row);
    publisher_trace("PubScheduler::publish() printQXTTableRow end   ----");
  }
  // A nonzero answer keeps the row from Tarn and from the modules alike. Tarn comes before the
  // check of the setting, so it still receives rows while all other publishers are disabled, and
  // its exceptions do not stop the modules below.
  const int ignore = filter_.checkEventAttributes(row);
  if (ignore == 0) {
    try {
      tarn_.publish(row);
    } catch (const PubError& e) {
      pubReport(e);
    } catch (const std::exception&) {
    }
  }
  if (setting < 1) {
    publisher_trace("PubScheduler::publish() all publishers disabled.");
    return;
  }
  if (ignore != 0) return;
  bool sent = false;
  for (int i = 0; i < config_->getNumberPublisher(); ++i) {
    PubModule* m = config_->getPublisher(i);
    const std::string name = pubText(m->getPublisherName());
    if (isEventForPublisher(row, name.c_str()) < 1) continue;
    if (m->isEnabled() == 0 && m->isLoaded() != 0) {
      const long now = PubModule::nowSeconds();
      if (m->getTime() + kRetrySeconds <= now) {
        // The time is stored before the attempt, so a failed start also waits kRetrySeconds before
        // the next one instead of being repeated for each event.
        m->setTime(now);
        publisher_tracef("PubScheduler::publish() start enabled publisher name: %s", name.c_str());
        try {
          m->initDLL();
          publisher_tracef("PubScheduler::publish() end enabled publisher name: %s", name.c_str());
        } catch (const PubError& e) {
          pubReport(e);
          publisher_tracef("PubScheduler::publish() failed to enable publisher name: %s", name.c_str());
        } catch (const std::exception&) {
          publisher_tracef("PubScheduler::publish() failed to enable publisher name: %s", name.c_str());
        }
      }
      if (m->isEnabled() == 0) {
        publisher_tracef("PubScheduler::publish() ignored disabled publisher name: %s", name.c_str());
        continue;
      }
    }
    // Fills the name in only when the module has none, so a configured CLUSTER_NAME wins.
    if (m->getParam("CLUSTER_NAME") == nullptr) m->setParam("CLUSTER_NAME", agent_->getClusterName());
    try {
      m->publish(row);
      sent = true;
    } catch (const std::exception& e) {
      if (const auto* pe = dynamic_cast<const PubError*>(&e)) pubReport(*pe);
      // The check limits the log entry to the change from enabled to disabled.
      if (m->isEnabled() != 0) {
        m->enable(0);
        publisher_tracef("PubScheduler::publish() disabled publisher name: %s", name.c_str());
        logDisabled(name);
      }
    }
  }
  if (!sent && config_->getNumberPublisher() >= 2)
    publisher_trace("PubScheduler::publish() Event could not be send to at least one publisher.");
}

// A null name selects the configured publishers except Tarn and RUK; otherwise only the module of
// that name is started. RUK is added to the configuration first, so that the loop below can find
// it.
void PubScheduler::loadPublisher(const char* name) {
  const std::string shown = name != nullptr ? name : "ALL";
  publisher_tracef("PubScheduler::loadPublisher(start) publisher name: %s", shown.c_str());
  if (name != nullptr && std::strcmp(name, "RUK") == 0) {
    try {
      config_->addRUKPublisher();
    } catch (const PubError& e) {
      pubReport(e);
      publisher_trace("PubScheduler::loadPublisher() disabled RUK publisher.");
    }
  }
  // Tarn is the member tarn_ and not a configured module, so there is nothing to read or start for
  // it.
  if (name != nullptr && std::strcmp(name, "Tarn") == 0) {
    publisher_tracef("PubScheduler::loadPublisher(end) publisher name: %s", shown.c_str());
    return;
  }
  try {
    config_->readFile(config_->getNumberPublisher() == 0 ? 0 : 1, 0, nullptr);
  } catch (const PubError& e) {
    pubReport(e);
    publisher_trace("PubScheduler::loadPublisher() disabled all publishers");
    // Starting over with an empty configuration also drops modules loaded earlier, RUK included.
    // The loop then selects nothing and the "all disabled" message is logged.
    config_ = std::make_unique<PubConfig>();
  }
  int selected = 0;
  for (int i = 0; i < config_->getNumberPublisher(); ++i) {
    PubModule* m = config_->getPublisher(i);
    const std::string mName = pubText(m->getPublisherName());
    if (name == nullptr ? (mName == "Tarn" || mName == "RUK") : mName != name) continue;
    ++selected;
    if (m->getParam("CLUSTER_NAME") == nullptr) m->setParam("CLUSTER_NAME", agent_->getClusterName());
    m->setAutomationMode(agent_->getAutomationMode());
    // Marked as loaded before initDLL(), because publish() retries only loaded modules: one that
    // fails here is disabled but gets another attempt later.
    m->loaded(1);
    try {
      m->initDLL();
    } catch (const std::exception& e) {
      if (const auto* pe = dynamic_cast<const PubError*>(&e)) pubReport(*pe);
      m->enable(0);
      publisher_tracef("PubScheduler::loadPublisher() disabled publisher name: %s", mName.c_str());
      logDisabled(shown);
    }
  }
  if (selected == 0) {
    publisher_trace("PubScheduler::loadPublisher() No external publisher found.");
    pubLog(kPubTmplAllDisabled, "");
  }
  publisher_tracef("PubScheduler::loadPublisher(end) publisher name: %s", shown.c_str());
}

void PubScheduler::unloadPublisher(const char* name) {
  publisher_tracef("PubScheduler::unloadPublisher(start) publisher name: %s", name != nullptr ? name : "ALL");
  // The index moves on only past entries that are kept. The loop therefore ends only if
  // removePublisher() really shortens the list; with a null name the search restarts at 0 after
  // each removal.
  for (int i = 0; i < config_->getNumberPublisher();) {
    const std::string mName = pubText(config_->getPublisher(i)->getPublisherName());
    const bool selected = name != nullptr ? mName == name : (mName != "Tarn" && mName != "RUK");
    if (!selected) {
      ++i;
      continue;
    }
    config_->removePublisher(mName.c_str());
    if (name == nullptr) i = 0;
  }
  publisher_tracef("PubScheduler::unloadPublisher(end) publisher name: %s", name != nullptr ? name : "ALL");
}

// Lets the configuration check the list, then tries out those disabled modules that the resulting
// list names, directly or through ALL. Without an output pointer, or after an error, no module is
// tested.
cu_error_t* PubScheduler::validatePublisherList(const char* cli, const char* valid, char** newPublishers,
                                                bool zalCtrl) {
  cu_error_t* error = config_->validatePublisherList(cli, valid, newPublishers, zalCtrl);
  if (cli != nullptr) publisher_tracef("PubScheduler::validatePublisherList() cli publishers: '%s'", cli);
  if (valid != nullptr)
    publisher_tracef("PubScheduler::validatePublisherList() valid publishers: '%s'", valid);
  if (newPublishers != nullptr && *newPublishers != nullptr)
    publisher_tracef("PubScheduler::validatePublisherList() new publishers: '%s'", *newPublishers);
  if (error != nullptr || newPublishers == nullptr) return error;
  const PubPublisherList resolved = PubConfig::createPublisherList(*newPublishers);
  for (int i = 0; i < config_->getNumberPublisher(); ++i) {
    PubModule* m = config_->getPublisher(i);
    if (m->isEnabled() != 0) continue;
    const std::string mName = pubText(m->getPublisherName());
    for (const std::string& n : resolved) {
      if (n != mName && n != "ALL") continue;
      publisher_tracef("PubScheduler::validatePublisherList() test publisher: %s", mName.c_str());
      try {
        m->testDLL();
      } catch (const std::exception& e) {
        // Outside test mode a failing module is only reported and the validation still succeeds.
        if (pubText(m->getParam("TEST_MODE")) != "true") {
          if (const auto* pe = dynamic_cast<const PubError*>(&e)) pubReport(*pe);
          continue;
        }
        // In test mode the caller gets the failure text in place of the list. The old string is
        // released with free() and the new one comes from strdup(), so the caller has to release
        // it with free() too.
        std::free(*newPublishers);
        if (const auto* pe = dynamic_cast<const PubError*>(&e)) {
          *newPublishers = strdup(pe->getDetails());
          publisher_tracef("PubScheduler::validatePublisherList() test mode exception: %s", pe->getDetails());
          return pe->getError();
        }
        *newPublishers = strdup("");
        publisher_trace("PubScheduler::validatePublisherList() test mode exception: unknown");
        return publisher_pkgError(kPubErrorId, 131, "PubScheduler::validatePublisherList", __LINE__, __FILE__,
                                  nullptr, *newPublishers);
      }
    }
  }
  return nullptr;
}
