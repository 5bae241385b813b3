// doctor's look at the token store's files: the database's integrity, who owns the files and
// who else may use them, the folders above, the free space and the write-ahead log.
#pragma once

#include <string>
#include <vector>

#include "report.h"

namespace kestro::cli {

// Adds the findings to report (text lines and a "storeFiles" field) and returns the problems
// found, each as what to do; empty when the files are sound.
std::vector<std::string> CheckStoreFiles(Report& report);

} // namespace kestro::cli
