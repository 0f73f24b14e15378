// What a node's registry holds, read from its database file (not through a
// resource manager), in a form that two nodes' registries compare by: the
// committed version and every table by its path, with its columns by name
// and its rows sorted. Catalogue ids and row order are left out, since they
// follow the order in which a node made its tables and rows.
//
// Thread safety: none needed (one read-only connection per call); the
// database may be written meanwhile (a read transaction takes a snapshot).
#pragma once

#include <string>

namespace qn_cluster {

// The registry of `clusterName` under node root `root` as text; false with
// `*error` when the file cannot be read.
bool registryTables(const std::string& root, const std::string& clusterName, std::string* out,
                    std::string* error);

}  // namespace qn_cluster
