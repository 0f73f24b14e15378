// The saved old configurations: the whole configuration a node replaced,
// kept in "<base>.<high>_<low>" where high and low are the two 32-bit
// words of the replaced version (so no two versions share a name), at most
// a given number of them; the oldest (lowest version) go first.
//
// Thread safety: plain file operations; callers serialise saves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

std::string oldConfigFileName(const std::string& base, std::uint64_t version);
// Writes the file (binary, truncating) and then removes the oldest saved
// configurations of `base` beyond `keep`. False when the write failed (the
// others are left as they were).
bool writeOldConfig(const std::string& base, std::uint64_t version, const std::vector<std::uint8_t>& config,
                    unsigned keep);
// The versions saved for `base`, lowest first.
std::vector<std::uint64_t> savedOldConfigs(const std::string& base);
