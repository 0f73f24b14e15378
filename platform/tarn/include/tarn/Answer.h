// The decoded records of one answer or event, in the tn_ record layout the
// kind of request gives. The records' texts, arrays and values live in the
// Answer.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tarn/TarnWire.h"
#include "tarn/tn.h"

namespace tarn {

class Answer {
 public:
  // Records of a request of `kind`.
  static std::unique_ptr<Answer> fromRecords(std::uint16_t kind, std::vector<wire::AnswerRecord> recs);
  // One record with `errnum` for a request of `kind` that got no answer.
  static std::unique_ptr<Answer> failure(std::uint16_t kind, std::uint32_t errnum,
                                         const std::string& message);
  static std::unique_ptr<Answer> fromEvent(wire::WireEvent ev);

  const void* records() const { return records_; }
  std::uint32_t count() const { return count_; }
  std::uint16_t kind() const { return kind_; }
  // The first record's error (0 / "" when none).
  std::uint32_t errnum() const;
  const char* message() const;
  tn_event_2_t* event() { return event_.get(); }
  tn_class_event_t* classEvent() { return classEvent_.get(); }
  // The records as they came (for the session's own requests).
  const std::vector<wire::AnswerRecord>& raw() const { return raw_; }

 private:
  Answer() = default;
  char* text(const std::string& s);
  void error(tn_error& e, const wire::AnswerRecord& r);
  tn_attribute_t* attrs(const std::vector<wire::Attr>& in);
  template <typename T>
  T* table(std::size_t n) {
    auto block = std::make_unique<std::uint8_t[]>(sizeof(T) * (n == 0 ? 1 : n));
    T* p = reinterpret_cast<T*>(block.get());
    for (std::size_t i = 0; i < n; ++i) new (p + i) T{};
    blocks_.push_back(std::move(block));
    return p;
  }

  std::uint16_t kind_ = 0;
  const void* records_ = nullptr;
  std::uint32_t count_ = 0;
  std::vector<wire::AnswerRecord> raw_;
  std::deque<std::string> texts_;
  std::deque<wire::OwnedValue> values_;
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::unique_ptr<tn_event_2_t> event_;
  std::unique_ptr<tn_class_event_t> classEvent_;
  std::string firstMessage_;
};

}  // namespace tarn
