// The event text that the event-server publisher hands to the event-delivery
// client for one completed event row: the class text of the row's category
// and its base slots, where the event comes from, when it was built, and the
// slots of its category, closed with ";". The client then converts it,
// closes it with its terminator and puts its marker in front.
//
//   <class>;ax_event_category=..;ax_event_subcategory=..;severity=..;
//   msg='..';ax_event_reason=[..];ax_resource_name='..';ax_resource_type=..;
//   ax_domain_name='..';origin=<address>;source=Arvolen;adapter_host=<host>;
//   hostname=<host>;date='<local time>'<category slots>;
//
// Slots whose value is unset are left out; text slots are quoted with every
// single quote doubled; the text stays below 4095 characters, and an append
// that would not fit is left out whole (PubData::strcatUnicode).
//
// Thread safety: the functions write only into the caller's buffer (the
// code-set conversion of PubData uses per-thread state).
#pragma once

#include <ctime>
#include <string>

#include "ixo_evt_row.h"
#include "publisher/PubData.h"

class PubVekText {
 public:
  // The value of ";source=".
  static constexpr const char* kSource = "Arvolen";
  // The origin and host when the local host cannot be resolved.
  static constexpr const char* kDefaultOrigin = "127.0.0.1";
  static constexpr const char* kDefaultHost = "localhost";

  // Appends the class text and the base slots of `row` to `event` (a
  // kPubTextSize buffer), quoted.
  static void addBaseAttributes(const ixo_evt_table_row_t* row, char* event);
  // Builds the whole text of `row` into `event` (a kPubTextSize buffer) and
  // returns it. `origin` (an address in text form) and `host` are put in as
  // they are; `date` is the local time as dateText gives it. Null arguments
  // count as empty texts.
  static const char* createEvent(const ixo_evt_table_row_t* row, const char* origin, const char* host,
                                 const char* date, char* event);
  // The C library's 24-character local time text of `when`
  // ("Thu Dec 17 23:15:55 2026"), without its line end.
  static std::string dateText(std::time_t when);
};
