// The names of the daemon's own resource classes, as the Tarn server and the
// registry know them. One spelling for every room that names a class.
#pragma once

inline constexpr char kClassResourceGroup[] = "Quor.ResourceGroup";
inline constexpr char kClassParallelResource[] = "Quor.ParallelResource";
inline constexpr char kClassManagedResource[] = "Quor.ManagedResource";
inline constexpr char kClassManagedRelationship[] = "Quor.ManagedRelationship";
inline constexpr char kClassEquivalency[] = "Quor.Equivalency";
inline constexpr char kClassZENORControl[] = "Quor.ZENORControl";
