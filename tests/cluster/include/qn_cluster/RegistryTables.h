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

// The text of a cell as registryTables shows it ("t" and the bytes in hex).
std::string registryText(const std::string& text);

// Changes the registry of a node whose managers are stopped, as a member
// does that committed a change the others aborted: every text cell equal
// to `from` becomes `to`, and the committed versions grow by one (every
// class's, or the store's one of a file of before per-class versions). False
// with `*error` when the file cannot be changed or no cell held `from`.
// `onlyClass` not empty: only that class's version grows (a manager of
// several classes is at the highest of them), the other managers' stay.
bool plantRegistryChange(const std::string& root, const std::string& clusterName, const std::string& from,
                         const std::string& to, std::string* error, const std::string& onlyClass = "");

}  // namespace qn_cluster
