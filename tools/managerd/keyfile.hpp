// The registry as a key file, as addon-managerd 0.1 kept it: one group per
// add-on with its state key. The service reads one when it takes over a
// state folder of 0.1 (store.cpp); --export writes one and --import reads
// one.
#pragma once

#include "base.hpp"
#include "states.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace managerd {

// The registry in the key file at @path; nullopt when there is nothing
// there, which is no failure. With @own_file the file must be one the
// service may open (see check_own_file): a file of the state folder.
// Anything wrong is said in the error, without the path, and the file is
// never touched.
Expected<std::optional<Registry>> load_key_file (const std::string &path, bool own_file);

// The key file's text: the comment at its top, then an entry per add-on.
std::string key_file_header ();
std::string key_file_entry (std::string_view name, State state);

} // namespace managerd
