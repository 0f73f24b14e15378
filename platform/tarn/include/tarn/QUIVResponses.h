// Response bases: a client derives its responses from these and overrides
// processResponse, which the session calls on its dispatch thread once the
// answer is in (inside the completion of a group: from the group's
// processResponse). Each base gives its answer records and their count; the
// records belong to the response and live as long as it does (or until the
// next answer for a reused response).
//
// A response never answered because the session ended gets one record whose
// error is TN_E_NO_SESSION.
#pragma once

#include <cstdint>
#include <memory>

#include "tarn/tn.h"

class QUIVRequestRootV1;

namespace tarn {
class Answer;  // the decoded records of an answer (src/)
}

class QUIVResponseBaseV1 {
 public:
  QUIVResponseBaseV1();
  virtual ~QUIVResponseBaseV1();
  QUIVResponseBaseV1(const QUIVResponseBaseV1&) = delete;
  QUIVResponseBaseV1& operator=(const QUIVResponseBaseV1&) = delete;

  // Called once per answer on the dispatch thread. Returns 0 by default.
  virtual int processResponse();

  // The request this answers (set at submission).
  QUIVRequestRootV1* getRequest() const { return request_; }
  // The first record's error number (0 when the answer has no record).
  std::uint32_t getErrorNumber() const;
  // The first record's error text ("" when none).
  const char* getErrorMessage() const;
  bool isAnswered() const { return answer_ != nullptr; }

  // Internal: the session hands the answer over.
  void setAnswer(std::unique_ptr<tarn::Answer> answer);
  void setRequest(QUIVRequestRootV1* request) { request_ = request; }
  const tarn::Answer* answer() const { return answer_.get(); }

 protected:
  // The records as the base's type (null with count 0 when none).
  const void* records() const;
  std::uint32_t recordCount() const;

 private:
  QUIVRequestRootV1* request_ = nullptr;
  std::unique_ptr<tarn::Answer> answer_;
};

// A base with typed records.
template <typename Record>
class QUIVTypedResponseV1 : public QUIVResponseBaseV1 {
 public:
  Record* getResponses() const { return static_cast<Record*>(const_cast<void*>(records())); }
  std::uint32_t getResponseCount() const { return recordCount(); }
  Record* getResponse(std::uint32_t index) const {
    return index < recordCount() ? getResponses() + index : nullptr;
  }
};

class QUIVValidateRHResponseV1 : public QUIVTypedResponseV1<tn_validate_resp_t> {
 public:
  // Calls processIndividualResponse for every record in order; returns 0.
  int processResponse() override;
  virtual int processIndividualResponse(tn_validate_resp_t* answer, std::uint32_t index, void* data);
};
class QUIVEnumerateResourcesResponseV1 : public QUIVTypedResponseV1<tn_enumerate_resp_t> {};
// Class and resource attribute queries.
class QUIVQueryResourceClassResponseV1 : public QUIVTypedResponseV1<tn_query_resp_t> {};
class QUIVQueryResourceResponseV1 : public QUIVTypedResponseV1<tn_query_resp_t> {};
class QUIVQdefResClassResponseV1 : public QUIVTypedResponseV1<tn_qdef_class_resp_t> {
 public:
  int processResponse() override;
  virtual int processIndividualResponse(tn_qdef_class_resp_t* answer, std::uint32_t index, void* data);
};
class QUIVQdefPAttrResponseV1 : public QUIVTypedResponseV1<tn_qdef_attr_resp_t> {};
class QUIVQdefDAttrResponseV1 : public QUIVTypedResponseV1<tn_qdef_attr_resp_t> {};
class QUIVRegistrationResponseV1 : public QUIVTypedResponseV1<tn_registration_resp_t> {};
class QUIVUnregEventResponseV1 : public QUIVTypedResponseV1<tn_registration_resp_t> {};
class QUIVSetResAttrResponseV1 : public QUIVTypedResponseV1<tn_command_resp_t> {};
class QUIVSetClassAttrResponseV1 : public QUIVTypedResponseV1<tn_command_resp_t> {};
class QUIVOnlineResponseV1 : public QUIVTypedResponseV1<tn_command_resp_t> {};
class QUIVOfflineResponseV1 : public QUIVTypedResponseV1<tn_command_resp_t> {};
class QUIVResetResponseV1 : public QUIVTypedResponseV1<tn_command_resp_t> {};
class QUIVDefineResourceResponseV1 : public QUIVTypedResponseV1<tn_command_resp_t> {};
class QUIVUndefineResourceResponseV1 : public QUIVTypedResponseV1<tn_command_resp_t> {};
class QUIVActionResponseV1 : public QUIVTypedResponseV1<tn_action_resp_t> {};

// What an event callback receives (only while its handleCallback runs).
class QUIVEventResponseV1 : public QUIVResponseBaseV1 {
 public:
  tn_event_2_t* getEvent() const;
};
class QUIVClassEventResponseV1 : public QUIVResponseBaseV1 {
 public:
  tn_class_event_t* getClassEvent() const;
};
