// ActiveZenorVersion: the global resource manager's watch of the recovery
// manager's active code level. The recovery daemon publishes the domain's
// active version in the class attribute "ActiveVersion" of its control
// class "Quor.ZENORControl" (a structured value whose first element is the
// text "v.r.m.f"); the watch registers once for that class event, keeps the
// last version received, and tells the class control points whether at
// least a given version is active (the levels they ask are 2.2.0.0 and
// 3.1.0.1).
//
// While no version has been received (0.0.0.0) the two levels the classes
// ask for count as available and any other level above 0.0.0.0 does not.
//
// The global resource manager may start before the recovery daemon serves
// its control class: a watch that could not register then tries again on a
// thread of its own (retryUntilWatched) until a registration holds.
//
// Ownership: the watch owns its callback and its retry thread; the session
// is lent and must outlive the watch. A null session registers nothing (the
// version then stays unknown until setActiveVersion or handleClassEvent is
// called, or a retry registers it).
// Thread safety: every member may be called from any thread; the four
// numbers are replaced together, so a reader never sees a mix.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <qn/clock.h>

#include <qn/mutex.h>
#include <tarn/QUIV.h>

namespace tessaly {

inline constexpr char kZenorControlClass[] = "Quor.ZENORControl";
inline constexpr char kActiveVersionAttr[] = "ActiveVersion";
inline constexpr char kConfigChangedExpr[] = "ConfigChanged";

class ActiveZenorVersion {
 public:
  struct Version {
    std::uint32_t v = 0, r = 0, m = 0, f = 0;
  };

  // Registers for the class event on `session` and returns once the
  // registration was answered. A refused or failed registration throws
  // (the framework's common error 0x18001 naming "ActiveZenorVersion").
  explicit ActiveZenorVersion(QUIVSessionV1* session);
  // Stops a retry, then removes the registration; its failures are traced,
  // not passed on.
  ~ActiveZenorVersion();
  ActiveZenorVersion(const ActiveZenorVersion&) = delete;
  ActiveZenorVersion& operator=(const ActiveZenorVersion&) = delete;

  // Reads up to four decimal numbers separated by points; reading stops at
  // the first part that does not match, and the fields after it keep their
  // previous values.
  void setActiveVersion(const char* versionstr);
  // 1 when version v.r.m.f counts as available, else 0.
  int versionAvailable(std::uint32_t v, std::uint32_t r, std::uint32_t m, std::uint32_t f) const;
  Version getVersion() const;

  // One class event: with error number 0, the text of the first element of
  // every "ActiveVersion" attribute that carries a structured value is
  // taken; events with an error change nothing.
  void handleClassEvent(const tn_class_event_t* event);

  std::uint64_t registrationId() const;
  // True once a registration holds.
  bool watched() const;
  // One registration on `session` (null: none is tried); true when it holds
  // now (also when one held already). Failures are traced, not thrown.
  bool tryRegister(QUIVSessionV1* session) noexcept;
  // Calls `attempt` at once and then every `interval`, on a thread of the
  // watch, until it answers true or the watch goes. Only the first call
  // starts a thread.
  void retryUntilWatched(qn::Duration interval, std::function<bool()> attempt);
  // Ends a retry (waits for an attempt under way); none starts after.
  void stopRetrying();

  class VersionCbk : public QUIVClassEventCallbackV1 {
   public:
    explicit VersionCbk(ActiveZenorVersion* watch) : pActiveZenorVersion(watch) {}
    void handleCallback(QUIVResponseBaseV1* pResponse) override;

   private:
    ActiveZenorVersion* const pActiveZenorVersion;
  };

 private:
  // The registration itself; throws as the constructor says.
  void registerOn(QUIVSessionV1* session) QN_REQUIRES(regMu_);

  mutable qn::Mutex mu_;
  Version version_ QN_GUARDED_BY(mu_);
  std::unique_ptr<VersionCbk> pVcbk_;
  mutable qn::Mutex regMu_;
  std::unique_ptr<QUIVEventRegClassRequestV1> request_ QN_GUARDED_BY(regMu_);
  tn_registration_id_t idVcbk_ QN_GUARDED_BY(regMu_) = 0;
  bool registered_ QN_GUARDED_BY(regMu_) = false;
  QUIVSessionV1* pRMSession_ QN_GUARDED_BY(regMu_);
  // The retry thread and its stop.
  std::mutex retryMu_;
  std::condition_variable retryCv_;
  bool stopRetry_ = false;
  std::thread retry_;
};

}  // namespace tessaly
