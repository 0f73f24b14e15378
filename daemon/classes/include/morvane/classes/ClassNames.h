// The names of the daemon's own resource classes, as the Tarn server and the
// registry know them. One spelling for every room that names a class.
#pragma once

inline constexpr char kClassResourceGroup[] = "Quor.ResourceGroup";
inline constexpr char kClassParallelResource[] = "Quor.ParallelResource";
inline constexpr char kClassManagedResource[] = "Quor.ManagedResource";
inline constexpr char kClassManagedRelationship[] = "Quor.ManagedRelationship";
inline constexpr char kClassEquivalency[] = "Quor.Equivalency";
inline constexpr char kClassZENORControl[] = "Quor.ZENORControl";

#include <cstring>

#include "morvane/classes/ResEnums.h"

// The core's list of one of the daemon's own classes (the slot its class id
// is kept in); -1 for any other class name or none.
inline int ownClassList(const char* className) {
  static const struct {
    const char* name;
    Lists slot;
  } kOwn[] = {{kClassResourceGroup, LISTRG},        {kClassParallelResource, LISTPARRES},
              {kClassManagedResource, LISTMGDRSRC}, {kClassManagedRelationship, LISTMGDREL},
              {kClassEquivalency, LISTEQU},         {kClassZENORControl, LISTZENORCNTRL}};
  for (const auto& own : kOwn)
    if (className != nullptr && std::strcmp(className, own.name) == 0) return own.slot;
  return -1;
}
