// The class attributes of "moxa rsrc ls" and "moxa rsrc ch": listing and
// changing the attributes of a class itself (the settings of a class
// without resources, such as a control class), and the pieces of the rsrc
// commands that the class forms share with the resource forms.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RsrcArgs.h"
#include "moxa_cli/RsrcCommand.h"
#include "tarn/QUIV.h"

namespace moxa_cli {
namespace detail {

inline int code(ResourceExit e) { return static_cast<int>(e); }
// Runs one request; false (and `*exitCode`) when the session is or gets lost.
bool submit(QUIVSessionV1& session, QUIVRequestRootV1& request, QUIVResponseBaseV1& response, std::FILE* err,
            const char* command, int* exitCode);
std::unique_ptr<QUIVSessionV1> openSession(std::FILE* err, const char* command, int* exitCode);
// Runs two requests at the same time (the second on a session of its own),
// so a listing that needs both waits moxad's bound for a silent node once;
// false (and `*exitCode`, the reason printed) when either failed.
bool submitBoth(QUIVSessionV1& session, QUIVRequestRootV1& first, QUIVResponseBaseV1& firstAnswer,
                QUIVRequestRootV1& second, QUIVResponseBaseV1& secondAnswer, std::FILE* err,
                const char* command, int* exitCode);
// A table of escaped cells under its header.
void printTable(std::FILE* out, std::vector<std::string> header, std::vector<std::vector<std::string>> rows);

// The attribute names of `a` split by kind; false (the unknown one
// printed) for a name the class has neither way.
bool splitNames(const ResourceArgs& a, const std::map<std::string, qn_data_type_t>& persistentTypes,
                const std::map<std::string, qn_data_type_t>& dynamicTypes,
                std::vector<const char*>* persistent, std::vector<const char*>* dynamic, std::FILE* err);

}  // namespace detail

// "ls --class" (or ls of a class without resource attributes): the named
// class attributes, persistent or dynamic, or every persistent one; one
// line per attribute ("Attribute  Value"), --json {"class", "attributes"}.
int listClassAttributes(QUIVSessionV1& session, const ResourceArgs& a, std::FILE* out, std::FILE* err);
// "ch --class Name=Value ...": the class attributes, typed by the class's
// definition, changed in one request.
int changeClassAttributes(const ResourceArgs& a, std::FILE* out, std::FILE* err);
// Whether the class has persistent resource attributes (false also when
// the definition cannot be read: the class listing then says why).
bool hasResourceAttributes(QUIVSessionV1& session, const std::string& className);

}  // namespace moxa_cli
