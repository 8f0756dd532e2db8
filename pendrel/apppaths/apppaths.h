#pragma once
// The desktop program's data directory. Nothing is cached: each call reads the
// environment anew (the rule itself is common::RoamingBase, shared by all programs).
// Thread-safe.

#include <initializer_list>
#include <string>

namespace pendrel::apppaths {

// The data directory, "<roaming base>/Pendrel". Throws common::DataDirError (the
// documented refusal) when there is no absolute roaming base; never a relative path.
std::string DataDir();
// The data directory joined with parts, e.g. DataSub({"webview2"}). Throws as DataDir.
std::string DataSub(std::initializer_list<std::string> parts);
// The roaming base, or an empty text when none is found.
std::string Base();

}  // namespace pendrel::apppaths
