// The files libzarn rewrites (common/config.bin, the three params.bin
// copies, the mesh caches) get their new contents in a temporary beside
// them, named by rewriteTempPath, which is synced and renamed over the file.
// A kill or a power cut between the two leaves the temporary behind; Init
// removes it before it reads or writes the file.
#pragma once

#include <string>

// Where a rewrite of `path` puts the new contents before the rename.
std::string rewriteTempPath(const std::string &path);

// Removes the temporary of `path` when it is a regular file; a link or a
// folder of that name is not the writer's and stays. True when one went.
bool removeRewriteLeftover(const std::string &path);
