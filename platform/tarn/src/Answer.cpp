/*
 * Builds C-style response and event structs from C++ records, keeping the storage they point to
 * inside the same Answer. fromRecords picks one struct type by kind and fills an array with one
 * element per record, while fromEvent fills a single event struct. Both go through error(), text()
 * and attrs(), which copy strings and values into the Answer and hand back pointers to those
 * copies. The pointers are therefore good only while the Answer lives. errnum() and message() give
 * a summary without the caller knowing which form was built.
 */
#include "tarn/Answer.h"

#include <cstring>
#include <new>

namespace tarn {

using namespace wire;

// Stores a copy and returns a pointer to its characters. Earlier pointers are already in structs
// when later strings are added, so texts_ must not relocate its elements as it grows; moving a
// short string can change the address of its characters.
char* Answer::text(const std::string& s) {
  texts_.push_back(s);
  return texts_.back().data();
}

void Answer::error(tn_error& e, const AnswerRecord& r) {
  e.tn_errnum = r.errnum;
  e.tn_error_msg = text(r.message);
  e.tn_ffdc_id = text(r.ffdcId);
  e.tn_arg_count = static_cast<std::uint32_t>(r.args.size());
  char** args = table<char*>(r.args.size());
  for (std::size_t i = 0; i < r.args.size(); ++i) args[i] = text(r.args[i]);
  e.tn_args = args;
}

tn_attribute_t* Answer::attrs(const std::vector<Attr>& in) {
  tn_attribute_t* out = table<tn_attribute_t>(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // The value is copied first and then read back from values_.back(), so any pointer in
    // tn_at_value refers to the Answer's copy and not to the caller's vector. This needs stable
    // elements in values_, as with texts_.
    values_.push_back(in[i].value);
    out[i].tn_at_name = text(in[i].name);
    out[i].tn_at_id = in[i].id;
    out[i].tn_at_dtype = values_.back().type();
    out[i].tn_at_value = values_.back().value();
  }
  return out;
}

std::uint32_t Answer::errnum() const {
  if (event_) return event_->tn_error.tn_errnum;
  if (classEvent_) return classEvent_->tn_error.tn_errnum;
  // For a batch, only the first record counts: with error numbers 0, 5, 0 this returns 0, and the
  // 5 is found only in the second element's tn_error. An empty batch also gives 0.
  return raw_.empty() ? 0 : raw_.front().errnum;
}

const char* Answer::message() const {
  if (event_) return event_->tn_error.tn_error_msg;
  if (classEvent_) return classEvent_->tn_error.tn_error_msg;
  return raw_.empty() ? "" : raw_.front().message.c_str();
}

// Wraps one error as a one-record answer of the given kind, so a caller reads it through the same
// struct type as a real reply. Fields other than the error keep their AnswerRecord defaults.
std::unique_ptr<Answer> Answer::failure(std::uint16_t kind, std::uint32_t errnum,
                                        const std::string& message) {
  std::vector<AnswerRecord> recs(1);
  recs[0].errnum = errnum;
  recs[0].message = message;
  return fromRecords(kind, std::move(recs));
}

std::unique_ptr<Answer> Answer::fromRecords(std::uint16_t kind, std::vector<AnswerRecord> recs) {
  std::unique_ptr<Answer> a(new Answer());
  a->kind_ = kind;
  // The records move in before the reference below is taken, so the loops read from the Answer's
  // own copy, which message() also uses later.
  a->raw_ = std::move(recs);
  const auto& raw = a->raw_;
  const std::size_t n = raw.size();
  a->count_ = static_cast<std::uint32_t>(n);
  switch (kind) {
    case kValidate: {
      auto* t = a->table<tn_validate_resp_t>(n);
      for (std::size_t i = 0; i < n; ++i) {
        a->error(t[i].tn_error, raw[i]);
        t[i].tn_rsrc_hndl = raw[i].handle;
      }
      a->records_ = t;
      break;
    }
    case kEnumerate: {
      auto* t = a->table<tn_enumerate_resp_t>(n);
      for (std::size_t i = 0; i < n; ++i) {
        a->error(t[i].tn_error, raw[i]);
        // Each record gets its own handle array. Records with 2 and 0 handles yield counts of 2
        // and 0.
        auto* hs = a->table<qn_resource_handle>(raw[i].handles.size());
        for (std::size_t j = 0; j < raw[i].handles.size(); ++j) hs[j] = raw[i].handles[j];
        t[i].tn_rsrc_hndl = hs;
        t[i].tn_rsrc_handle_count = static_cast<std::uint32_t>(raw[i].handles.size());
      }
      a->records_ = t;
      break;
    }
    case kQueryPClass:
    case kQueryDClass:
    case kQueryPRsrc:
    case kQueryDRsrc:
    case kQueryPSelect:
    case kQueryDSelect: {
      auto* t = a->table<tn_query_resp_t>(n);
      for (std::size_t i = 0; i < n; ++i) {
        a->error(t[i].tn_error, raw[i]);
        t[i].tn_rsrc_hndl = raw[i].handle;
        t[i].tn_class_name = a->text(raw[i].className);
        t[i].tn_attrs = a->attrs(raw[i].attrs);
        t[i].tn_attr_count = static_cast<std::uint32_t>(raw[i].attrs.size());
      }
      a->records_ = t;
      break;
    }
    case kQdefClass: {
      auto* t = a->table<tn_qdef_class_resp_t>(n);
      for (std::size_t i = 0; i < n; ++i) {
        a->error(t[i].tn_error, raw[i]);
        t[i].tn_class_name = a->text(raw[i].className);
        t[i].tn_properties = raw[i].properties;
        t[i].tn_class_id = static_cast<tarn_resource_class_id_t>(raw[i].classId);
        // AnswerRecord fields are shared between kinds: name is the manager name here but the
        // program name in the attribute definitions below.
        t[i].tn_rm_name = a->text(raw[i].name);
      }
      a->records_ = t;
      break;
    }
    case kQdefPAttr:
    case kQdefDAttr: {
      auto* t = a->table<tn_qdef_attr_resp_t>(n);
      for (std::size_t i = 0; i < n; ++i) {
        a->error(t[i].tn_error, raw[i]);
        t[i].tn_program_name = a->text(raw[i].name);
        t[i].tn_at_id = raw[i].id;
        t[i].tn_at_dtype = static_cast<qn_data_type_t>(raw[i].dataType);
        t[i].tn_at_properties = raw[i].properties;
      }
      a->records_ = t;
      break;
    }
    case kRegHandle:
    case kRegSelect:
    case kRegClass:
    case kUnreg: {
      auto* t = a->table<tn_registration_resp_t>(n);
      for (std::size_t i = 0; i < n; ++i) {
        a->error(t[i].tn_error, raw[i]);
        t[i].tn_registration_id = raw[i].id;
      }
      a->records_ = t;
      break;
    }
    case kAction:
    case kClassAction: {
      auto* t = a->table<tn_action_resp_t>(n);
      for (std::size_t i = 0; i < n; ++i) {
        a->error(t[i].tn_error, raw[i]);
        t[i].tn_rsrc_hndl = raw[i].handle;
        // sd is read only when the type tag says the value holds a structured data pointer. For
        // other types tn_output stays as table() left it.
        if (raw[i].output.type() == QN_SD_PTR) {
          a->values_.push_back(raw[i].output);
          t[i].tn_output = a->values_.back().value().sd;
        }
      }
      a->records_ = t;
      break;
    }
    // Kinds without a case above get the command layout, so a new kind with its own struct needs
    // its own case.
    default: {
      auto* t = a->table<tn_command_resp_t>(n);
      for (std::size_t i = 0; i < n; ++i) {
        a->error(t[i].tn_error, raw[i]);
        t[i].tn_rsrc_hndl = raw[i].handle;
      }
      a->records_ = t;
      break;
    }
  }
  return a;
}

std::unique_ptr<Answer> Answer::fromEvent(WireEvent ev) {
  std::unique_ptr<Answer> a(new Answer());
  AnswerRecord r;
  r.errnum = ev.errnum;
  r.message = ev.message;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ev.timeSec);
  tv.tv_usec = static_cast<suseconds_t>(ev.timeUsec);
  // Only one of classEvent_ and event_ is set, and errnum() and message() rely on that to find the
  // error.
  if (ev.classEvent != 0) {
    a->classEvent_ = std::make_unique<tn_class_event_t>();
    tn_class_event_t& e = *a->classEvent_;
    a->error(e.tn_error, r);
    e.tn_event_flags = ev.flags;
    e.tn_timestamp = tv;
    e.tn_class_name = a->text(ev.className);
    e.tn_attrs = a->attrs(ev.attrs);
    e.tn_attr_count = static_cast<std::uint32_t>(ev.attrs.size());
    e.tn_node_name = a->text(ev.nodeName);
  } else {
    a->event_ = std::make_unique<tn_event_2_t>();
    tn_event_2_t& e = *a->event_;
    a->error(e.tn_error, r);
    e.tn_event_flags = ev.flags;
    e.tn_timestamp = tv;
    e.tn_rsrc_hndl = ev.handle;
    e.tn_attrs = a->attrs(ev.attrs);
    e.tn_attr_count = static_cast<std::uint32_t>(ev.attrs.size());
    e.tn_node_name = a->text(ev.nodeName);
  }
  // Moved last because error() reads r above; the struct's strings are copies in texts_, so the
  // move does not disturb them.
  a->raw_.push_back(std::move(r));
  return a;
}

}  // namespace tarn
