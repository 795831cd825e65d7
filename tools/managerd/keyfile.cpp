#include "keyfile.hpp"

#include "folder.hpp"
#include "names.hpp"

#include <glib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace managerd {

namespace {

constexpr const char state_key[] = "state";

// The whole of the regular file at @path; nullopt when there is none.
Expected<std::optional<std::string>>
read_file (const std::string &path, bool own_file)
{
  if (own_file)
    {
      // Checked first, so that a symbolic link or a FIFO is never opened to
      // be read, and nothing of what it leads to shows in a message.
      const auto found = check_own_file (path);
      if (!found)
        {
          const std::string &wrong = found.error ().message ();
          return failure (wrong.substr (wrong.rfind (path, 0) == 0 ? path.size () + 1 : 0));
        }
      if (!*found)
        return std::optional<std::string> ();
    }
  const int fd =
      open (path.c_str (), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (own_file ? O_NOFOLLOW : 0));
  if (fd < 0)
    {
      if (errno == ENOENT)
        return std::optional<std::string> ();
      return failure (g_strerror (errno));
    }
  struct stat info
  {
  };
  if (fstat (fd, &info) != 0 || !S_ISREG (info.st_mode))
    {
      close (fd);
      return failure ("not a regular file");
    }
  std::string data;
  data.reserve (std::size_t (info.st_size));
  char buffer[65536];
  for (;;)
    {
      const ssize_t n = read (fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        {
          std::string problem = std::string ("cannot read it: ") + g_strerror (errno);
          close (fd);
          return failure (std::move (problem));
        }
      if (n == 0)
        break;
      data.append (buffer, std::size_t (n));
    }
  close (fd);
  return std::optional<std::string> (std::move (data));
}

} // namespace

Expected<std::optional<Registry>>
load_key_file (const std::string &path, bool own_file)
{
  auto contents = read_file (path, own_file);
  if (!contents)
    return failure_of (contents);
  if (!*contents)
    return std::optional<Registry> ();
  const std::string &text = **contents;
  // GKeyFile would read a file with NUL bytes up to the first of them, and
  // take a file of binary junk for an empty registry.
  if (!g_utf8_validate (text.data (), gssize (text.size ()), nullptr))
    return failure ("not a text file in UTF-8");
  Owned<GKeyFile, g_key_file_unref> file (g_key_file_new ());
  ErrorPtr error;
  if (!g_key_file_load_from_data (file.get (), text.data (), text.size (), G_KEY_FILE_NONE, out_ptr (error)))
    return failure (clip (error->message));
  contents->reset (); // text is not needed past here

  Registry registry;
  StrvPtr groups (g_key_file_get_groups (file.get (), nullptr));
  for (gchar **group = groups.get (); *group != nullptr; group++)
    {
      if (!valid_name (*group))
        return failure ("group [" + echo (*group) + "] is not a valid add-on name");
      CharsPtr word (g_key_file_get_string (file.get (), *group, state_key, out_ptr (error)));
      if (!word)
        return failure (std::string ("add-on ") + *group + ": " + clip (error->message));
      auto state = parse_state (word.get ());
      if (!state)
        return failure (std::string ("add-on ") + *group + ": unknown state " + echo (word.get ()));
      registry[*group] = *state;
    }
  return std::optional<Registry> (std::move (registry));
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

} // namespace managerd
