// The members' manager of selection equivalencies, for the class tests: a
// Tarn double that answers every enumeration with no match and grants every
// registration of a selection (or refuses them all with the error number a
// test sets) and confirms every unregistration, and selection callbacks that take no event. Installed for the
// lifetime of the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

#include "TarnDoubles.h"
#include "morvane/tarnapi/SlctRegistration.h"
#include "morvane/tarnapi/TarnPort.h"

namespace rsrc_test {

// A selection callback that takes no event; every one made is tracked, so
// that the double frees those the objects still hold.
class QuietSelection : public SlctQUIVEventCallback {
 public:
  QuietSelection(ResBase* c, TarnCore* core, ConditionBundle* b, bool secondary)
      : SlctQUIVEventCallback(c, core, b, secondary) {
    std::lock_guard<std::mutex> lk(mu());
    live().insert(this);
  }
  ~QuietSelection() override {
    std::lock_guard<std::mutex> lk(mu());
    live().erase(this);
  }
  int handleEvent(tn_event_2_t*) override { return 0; }
  static SlctQUIVEventCallback* make(RegEvent_t, ResBase* c, TarnCore* core, ConditionBundle* b,
                                     bool secondary) {
    return new QuietSelection(c, core, b, secondary);
  }
  static void freeAll() {
    std::set<QuietSelection*> left;
    {
      std::lock_guard<std::mutex> lk(mu());
      left = live();
    }
    for (QuietSelection* q : left) delete q;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::set<QuietSelection*>& live() {
    static std::set<QuietSelection*> s;
    return s;
  }
};

class SelectionManager {
 public:
  SelectionManager() {
    setTarnPort(&tarn_);
    setSlctCallbackMaker(&QuietSelection::make);
    tarn_.answerOnSend([this](std::size_t i, const tarntest::FakeTarn::Entry& e) {
      if (auto* r = dynamic_cast<EvntRgstrResp*>(e.response)) {
        const std::uint32_t refused = refuse.load();
        tarntest::answerRegistration(r, refused, refused == 0 ? static_cast<std::uint32_t>(300 + i) : 0);
      } else if (dynamic_cast<QUIVUnregEventResponseV1*>(e.response) != nullptr &&
                 dynamic_cast<AnswerSink*>(e.response) != nullptr) {
        // Confirmed, so that the unregistration's response frees itself and
        // the callback it carries.
        unregistered.fetch_add(1);
        tarntest::answerRegistration(e.response, 0, 0);
      } else if (dynamic_cast<RsrcCntResp*>(e.response) != nullptr) {
        tn_enumerate_resp_t rec{};
        tarntest::answer(e.response, &rec);
      }
    });
  }
  ~SelectionManager() { stop(); }
  SelectionManager(const SelectionManager&) = delete;
  SelectionManager& operator=(const SelectionManager&) = delete;
  // Waits for the answers under way; after it nothing reaches the double.
  void drain() { tarn_.drain(); }
  // Frees the callbacks the objects still hold (once the objects are gone)
  // and takes the double out.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    tarn_.drain();
    QuietSelection::freeAll();
    setSlctCallbackMaker(nullptr);
    setTarnPort(nullptr);
  }
  // The error number the registrations are refused with (0: granted).
  std::atomic<std::uint32_t> refuse{0};
  // Unregistrations confirmed so far.
  std::atomic<int> unregistered{0};

 private:
  tarntest::FakeTarn tarn_;
  bool stopped_ = false;
};

}  // namespace rsrc_test
