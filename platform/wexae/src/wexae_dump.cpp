// The model as text (wexae_dump.h).
#include "wexae_dump.h"

#include <cstdio>
#include <string_view>

#include "wexae_model.h"

namespace {

// Writes s so that it stays on one line and can be read back: a quote or backslash gets a
// backslash before it, and bytes below 0x20 and 0x7F become \xHH, so a newline comes out as \x0A.
// Bytes from 0x80 up pass unchanged, which leaves UTF-8 text readable.
void quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    // Without the cast a byte such as 0xC3 would be negative where char is signed, and the test
    // against 0x20 would take it for a control byte.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", u);
      out += esc;
    } else {
      out += c;
    }
  }
  out += '"';
}

// The cast prints a negative value as its bit pattern: -1 becomes 0xFFFFFFFF where unsigned has 32
// bits.
std::string hexOf(Ixo_Int v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(v));
  return text;
}

void writeResource(std::string& out, const IxoResource& r) {
  out += "resource " + r.name;
  if (r.config != nullptr) out += " config " + r.config->name;
  if (r.isGroup) out += " group " + r.groupType;
  if (r.builtin) out += " builtin";
  out += '\n';
  if (r.hasGroupPolicy)
    out += "  policy " + std::to_string(r.groupPolicy) + ' ' + std::to_string(r.groupPolicyValue) + '\n';
  for (const wexae::Membership& m : r.members) out += "  member " + m.member->name + '\n';
  for (const auto& [member, p] : r.memberPolicies)
    out += "  memberpolicy " + member + ' ' + std::to_string(p.first) + ' ' + std::to_string(p.second) + '\n';
  for (const auto& [agent, role] : r.agentLinks) {
    out += "  agent ";
    out += agent;
    out += ' ';
    out += role;
    out += '\n';
  }
  for (std::string_view t : r.triggers) {
    out += "  trigger ";
    out += t;
    out += '\n';
  }
  for (const wexae::Relationship& rel : r.out) {
    out += "  rel " + rel.name + " -> " + rel.target->name;
    // The configuration is written just where it differs from the resource's own; a line without
    // one means the same configuration or none.
    if (rel.config != nullptr && rel.config != r.config) out += " config " + rel.config->name;
    out += '\n';
  }
  for (const wexae::VarTable::Entry v : r.vars) {
    out += "  var " + *v.name + " = " + std::to_string(v.value.number);
    if (v.value.hasText) {
      out += ' ';
      quoted(out, v.value.text.view());
    }
    out += '\n';
  }
  for (const auto& q : r.requests) {
    out += "  request " + q->type + ' ' + q->source + " value=" + std::to_string(q->value) +
           " priority=" + hexOf(q->priority) + " third=" + hexOf(q->third) + ' ';
    quoted(out, q->comment);
    out += '\n';
  }
}

}  // namespace

// Appends to *text without clearing it, so a caller can gather several dumps in one string.
int IXOwriteModelText(Ixo_WEXAE* instance, std::string* text) {
  if (instance == nullptr || text == nullptr || instance->model == nullptr) return IXO_RC_BAD_ARGUMENT;
  for (const auto& [name, res] : instance->model->resources) writeResource(*text, *res);
  return IXO_RC_OK;
}

// Appends one line per order, for example: start 7 db size=3 "big". A value's number is written
// even when it has a text too.
int IXOwriteOrderText(AgentOrder* order, std::string* text) {
  if (order == nullptr || text == nullptr) return IXO_RC_BAD_ARGUMENT;
  std::string& out = *text;
  out += order->role + ' ' + std::to_string(order->id) + ' ' + order->name;
  for (const auto& [name, value] : order->values) {
    out += ' ' + name + '=' + std::to_string(value.number);
    if (value.text) {
      out += ' ';
      quoted(out, *value.text);
    }
  }
  out += '\n';
  return IXO_RC_OK;
}
