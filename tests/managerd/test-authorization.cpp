// The group look-up behind --admin-group.
#include "authorization.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>

namespace {

TEST (UserInGroup, CountsThePrimaryGroupAndNothingElse)
{
  const struct passwd *nobody = getpwnam ("nobody");
  const struct group *root_group = getgrgid (0);
  if (nobody == nullptr || root_group == nullptr)
    GTEST_SKIP () << "needs the user nobody and group 0";
  const struct
  {
    uid_t uid;
    gid_t gid;
    bool member;
  } cases[] = {
    { 0, 0, true },                           // root's own group
    { nobody->pw_uid, nobody->pw_gid, true }, // nobody's primary group
    { nobody->pw_uid, 0, false },             // not in root's group
    { uid_t (-2), 0, false },                 // no such user
  };
  for (const auto &c : cases)
    EXPECT_EQ (managerd::user_in_group (c.uid, c.gid), c.member) << c.uid << " in " << c.gid;
}

} // namespace
