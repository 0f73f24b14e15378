// Client expressions and selection strings of the Tarn event engine: the
// first byte chooses event or selection grammar and which attribute values
// the evaluation sees, the rest is the text. Whatever the text, parsing
// ends with an expression or an error number and message; a parsed one is
// checked against a class's attributes and, when it passes, evaluated; the
// engine's own checks agree with the parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "TarnExpression.h"
#include "tarn/EventEngine.h"

namespace {

using tarn::expr::ValueRef;

// A resource's values now and before the change being evaluated.
class Source final : public tarn::expr::AttributeSource {
 public:
  explicit Source(std::uint8_t choice) : choice_(choice) {
    name_.str = const_cast<char*>((choice & 2) != 0 ? "node1" : "");
    state_.u32 = choice & 7;
    prevState_.u32 = (choice >> 3) & 7;
    count_.i64 = (choice & 16) != 0 ? -5 : 1234567890123;
    ratio_.f64 = (choice & 32) != 0 ? 0.5 : -1e300;
  }
  ValueRef current(const std::string& name) const override { return look(name, false); }
  ValueRef previous(const std::string& name) const override { return look(name, (choice_ & 64) != 0); }
  bool changedNow(const std::string& name) const override {
    return (choice_ & 128) != 0 && name == "OpState";
  }

 private:
  ValueRef look(const std::string& name, bool before) const {
    // Some attributes are missing in some evaluations: "not there" is a
    // state an expression must handle.
    if (name == "Name") return (choice_ & 1) != 0 ? ValueRef{QN_CHAR_PTR, &name_} : ValueRef{};
    if (name == "OpState") return {QN_UINT32, before ? &prevState_ : &state_};
    if (name == "Count") return {QN_INT64, &count_};
    if (name == "Ratio") return {QN_FLOAT64, &ratio_};
    return {};
  }
  std::uint8_t choice_;
  qn_value_t name_{}, state_{}, prevState_{}, count_{}, ratio_{};
};

const std::map<std::string, qn_data_type_t> kSchema = {{"Name", QN_CHAR_PTR},
                                                       {"OpState", QN_UINT32},
                                                       {"Count", QN_INT64},
                                                       {"Ratio", QN_FLOAT64},
                                                       {"Later", QN_UNKNOWN}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto mode = (choice & 1) != 0 ? tarn::expr::Mode::kSelection : tarn::expr::Mode::kEvent;
  tarn::expr::Expression e;
  tarn::expr::ParseError pe;
  const bool parsed = e.parse(text, mode, &pe);
  const tarn::Outcome engine = mode == tarn::expr::Mode::kSelection
                                   ? tarn::EventEngine::checkSelection(text)
                                   : tarn::EventEngine::checkExpression(text);
  if (!parsed) {
    if (pe.errnum == 0 || pe.message.empty()) std::abort();
    // The engine refuses what the parser refuses (a blank selection is the
    // engine's "every resource").
    if (engine.ok() && text.find_first_not_of(" \t\r\n") != std::string::npos) std::abort();
    return 0;
  }
  if (!engine.ok()) std::abort();
  for (const auto& n : e.attributeNames())
    if (!e.names(n)) std::abort();
  tarn::expr::ParseError ce;
  const bool checked = e.check(
      [](const std::string& name, qn_data_type_t* type) {
        auto it = kSchema.find(name);
        if (it == kSchema.end()) return false;
        *type = it->second;
        return true;
      },
      &ce);
  if (!checked) {
    if (ce.errnum == 0) std::abort();
    return 0;
  }
  (void)e.evaluate(Source(choice));
  return 0;
}
