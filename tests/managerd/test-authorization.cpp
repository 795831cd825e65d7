// The group look-up behind --admin-group, and the queue that shares the
// places for questions to polkit among users and their connections.
#include "authorization.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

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

// A case of FairQueue: its places, then steps, each a word:
//   +U S X   item X of sender S, who is user U, waits
//   ^U S X   the same, before the other items of S (tried again)
//   >X       the next item to take a place is X
//   >-       no item may take a place now
//   -U       user U lets go of a place
//   !XY...   drain() gives the items X, Y, ... (in any order)
struct QueueCase
{
  const char *label;
  std::size_t places;
  std::size_t per_user;
  const char *steps;
};

const QueueCase queue_cases[] = {
  { "one sender's items come in its order", 8, 8, "+1 a x +1 a y +1 a z >x >y >z >-" },
  { "users take turns however many items each has", 8, 8,
    "+1 a p +1 a q +1 a r +2 b x +2 b y >p >x >q >y >r >-" },
  { "a user's connections take turns within its turn", 8, 8,
    "+1 a p +1 a q +1 b x +1 b y +1 c z >p >x >z >q >y >-" },
  // User 1 has three connections and user 2 one: user 2 still gets every
  // other place, not a fourth.
  { "many connections give a user no more turns", 8, 8,
    "+1 a p +1 b q +1 c r +1 d s +2 e x +2 e y +2 e z "
    ">p >x >q >y >r >z >s >-" },
  { "no user holds more than its share, and a place let go is its again", 8, 2,
    "+1 a p +1 a q +1 a r +1 a s >p >q >- +2 b x >x >- -1 >r >- -1 -1 >s >-" },
  { "no more places than the service has", 3, 2,
    "+1 a p +1 a q +2 b x +2 b y +3 c z >p >x >z >- -2 >q >- -1 >y >-" },
  { "an item tried again comes before the rest of its sender", 8, 1,
    "+1 a p +1 a q >p -1 ^1 a p >p >- -1 >q >-" },
  { "a drain empties what waits and keeps the places held", 4, 4,
    "+1 a p +1 a q +2 b x +2 b y >p >x !qy >- -1 -2 +1 a r >r >-" },
};

class FairQueueCases : public testing::TestWithParam<QueueCase>
{
};

TEST_P (FairQueueCases, HandsOutPlacesAsTheCaseSays)
{
  const QueueCase &c = GetParam ();
  managerd::FairQueue<std::string> queue (c.places, c.per_user);
  std::istringstream steps (c.steps);
  std::string word;
  int step = 0;
  while (steps >> word)
    {
      ++step;
      SCOPED_TRACE (testing::Message () << "step " << step << ": " << word);
      const char op = word[0];
      if (op == '+' || op == '^')
        {
          std::string sender, item;
          steps >> sender >> item;
          queue.push (uid_t (std::stoul (word.substr (1))), sender, item, op == '^');
        }
      else if (op == '>')
        {
          const auto taken = queue.take ();
          if (word == ">-")
            EXPECT_FALSE (taken) << *taken;
          else
            {
              ASSERT_TRUE (taken);
              EXPECT_EQ (*taken, word.substr (1));
            }
        }
      else if (op == '-')
        queue.release (uid_t (std::stoul (word.substr (1))));
      else if (op == '!')
        {
          std::vector<std::string> drained = queue.drain ();
          std::sort (drained.begin (), drained.end ());
          std::vector<std::string> expected;
          for (char item : word.substr (1))
            expected.emplace_back (1, item);
          EXPECT_EQ (drained, expected);
        }
      else
        FAIL () << "no such step";
    }
}

INSTANTIATE_TEST_SUITE_P (Queue, FairQueueCases, testing::ValuesIn (queue_cases),
                          [] (const testing::TestParamInfo<QueueCase> &info) {
                            std::string name;
                            for (const char *p = info.param.label; *p != '\0'; ++p)
                              name += std::isalnum ((unsigned char) *p) ? *p : '_';
                            return name;
                          });

// The places held add up: in_use() counts what take() gave and release()
// gave back, and a user's places come back to it after a drain.
TEST (FairQueue, CountsThePlacesInUse)
{
  managerd::FairQueue<int> queue (4, 2);
  for (int i = 0; i < 6; ++i)
    queue.push (uid_t (i % 3), std::string ("s").append (std::to_string (i % 3)), i);
  int taken = 0;
  while (queue.take ())
    ++taken;
  EXPECT_EQ (taken, 4);
  EXPECT_EQ (queue.in_use (), 4u);
  EXPECT_EQ (queue.drain ().size (), 2u);
  for (uid_t user : { 0, 1, 0, 2 })
    queue.release (user);
  EXPECT_EQ (queue.in_use (), 0u);
  EXPECT_FALSE (queue.take ());
}

} // namespace
