#include "keyfile.hpp"

#include "folder.hpp"
#include "names.hpp"

#include "addonmanager/owners.hpp"

#include <glib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace managerd {

using addon_manager::CharsPtr;
using addon_manager::ErrorPtr;
using addon_manager::out_ptr;
using addon_manager::Owned;
using addon_manager::StrvPtr;

namespace {

constexpr const char state_key[] = "state";

// The whole of the regular file at @path; @found false when there is none.
bool
read_file (const std::string &path, bool own_file, std::string &data, bool &found, std::string &problem)
{
  found = false;
  if (own_file)
    {
      // Checked first, so that a symbolic link or a FIFO is never opened to
      // be read, and nothing of what it leads to shows in a message.
      std::string wrong;
      if (!check_own_file (path, found, wrong))
        {
          problem = wrong.substr (wrong.rfind (path, 0) == 0 ? path.size () + 1 : 0);
          found = true;
          return false;
        }
      if (!found)
        return true;
    }
  const int fd =
      open (path.c_str (), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (own_file ? O_NOFOLLOW : 0));
  if (fd < 0)
    {
      if (errno == ENOENT)
        return true;
      found = true;
      problem = g_strerror (errno);
      return false;
    }
  found = true;
  struct stat info
  {
  };
  if (fstat (fd, &info) != 0 || !S_ISREG (info.st_mode))
    {
      problem = "not a regular file";
      close (fd);
      return false;
    }
  data.clear ();
  data.reserve (std::size_t (info.st_size));
  char buffer[65536];
  for (;;)
    {
      const ssize_t n = read (fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        {
          problem = std::string ("cannot read it: ") + g_strerror (errno);
          close (fd);
          return false;
        }
      if (n == 0)
        break;
      data.append (buffer, std::size_t (n));
    }
  close (fd);
  return true;
}

} // namespace

bool
load_key_file (const std::string &path, bool own_file, Registry &registry, bool &found, std::string &problem)
{
  std::string contents;
  if (!read_file (path, own_file, contents, found, problem) || !found)
    return found ? false : true;
  // GKeyFile would read a file with NUL bytes up to the first of them, and
  // take a file of binary junk for an empty registry.
  if (!g_utf8_validate (contents.data (), gssize (contents.size ()), nullptr))
    {
      problem = "not a text file in UTF-8";
      return false;
    }
  Owned<GKeyFile, g_key_file_unref> file (g_key_file_new ());
  ErrorPtr error;
  if (!g_key_file_load_from_data (file.get (), contents.data (), contents.size (), G_KEY_FILE_NONE,
                                  out_ptr (error)))
    {
      problem = clip (error->message);
      return false;
    }
  contents = std::string ();

  StrvPtr groups (g_key_file_get_groups (file.get (), nullptr));
  for (gchar **group = groups.get (); *group != nullptr; group++)
    {
      if (!valid_name (*group))
        {
          problem = "group [" + echo (*group) + "] is not a valid add-on name";
          return false;
        }
      CharsPtr text (g_key_file_get_string (file.get (), *group, state_key, out_ptr (error)));
      if (!text)
        {
          problem = std::string ("add-on ") + *group + ": " + clip (error->message);
          return false;
        }
      auto state = parse_state (text.get ());
      if (!state)
        {
          problem = std::string ("add-on ") + *group + ": unknown state " + echo (text.get ());
          return false;
        }
      registry[*group] = *state;
    }
  return true;
}

std::string
key_file_header ()
{
  return "# The add-on registry of addon-managerd: one group per add-on and its state.\n"
         "# addon-managerd --import=FILE loads it into an empty state folder.\n";
}

std::string
key_file_entry (std::string_view name, State state)
{
  // Valid names and the state words need no escaping in a key file.
  std::string entry = "\n[";
  entry.append (name);
  entry += "]\nstate=";
  entry += state_name (state);
  entry += '\n';
  return entry;
}

std::string
serialise (const Registry &registry)
{
  std::string text = key_file_header ();
  for (const auto &[name, state] : registry)
    text += key_file_entry (name, state);
  return text;
}

} // namespace managerd
