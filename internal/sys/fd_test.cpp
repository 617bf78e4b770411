#include "internal/sys/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quelto::sys {
namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

bool isClosed(int fd) {
  errno = 0;
  return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

int openNull() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

// Which descriptor an owner holds after the operation.
enum class Holds { None, First, Second };

TEST(Fd, OwnershipMovesAndCloses) {
  // a owns the first descriptor, b the second, c starts without an owner.
  // released is what the operation took out of ownership, for the test to
  // close.
  struct Case {
    const char* name;
    std::function<void(Fd& a, Fd& b, std::optional<Fd>& c, int& released)> act;
    Holds a, b, c;
    bool firstOpen, secondOpen;  // right after the operation
  };
  const Case cases[] = {
      {"move construction leaves the source empty",
       [](Fd& a, Fd&, std::optional<Fd>& c, int&) { c.emplace(std::move(a)); }, Holds::None,
       Holds::Second, Holds::First, true, true},
      {"move assignment closes what the target held",
       [](Fd& a, Fd& b, std::optional<Fd>&, int&) { b = std::move(a); }, Holds::None, Holds::First,
       Holds::None, true, false},
      {"move assignment to an empty owner",
       [](Fd& a, Fd&, std::optional<Fd>& c, int&) {
         c.emplace();
         *c = std::move(a);
       },
       Holds::None, Holds::Second, Holds::First, true, true},
      {"reset closes the old descriptor and takes the new one",
       [](Fd& a, Fd& b, std::optional<Fd>&, int&) { a.reset(b.release()); }, Holds::Second,
       Holds::None, Holds::None, false, true},
      {"reset without a descriptor closes and empties",
       [](Fd& a, Fd&, std::optional<Fd>&, int&) { a.reset(); }, Holds::None, Holds::Second,
       Holds::None, false, true},
      {"release hands the descriptor over unclosed",
       [](Fd& a, Fd&, std::optional<Fd>&, int& released) { released = a.release(); }, Holds::None,
       Holds::Second, Holds::None, true, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int first = openNull();
    const int second = openNull();
    int released = -1;
    {
      Fd a(first);
      Fd b(second);
      std::optional<Fd> c;
      tc.act(a, b, c, released);

      auto expectHolds = [&](const char* owner, const Fd& fd, Holds want) {
        SCOPED_TRACE(owner);
        const int expected = want == Holds::First ? first : want == Holds::Second ? second : -1;
        EXPECT_EQ(fd.get(), expected);
        EXPECT_EQ(fd.valid(), expected >= 0);
        EXPECT_EQ(static_cast<bool>(fd), expected >= 0);
      };
      expectHolds("a", a, tc.a);
      expectHolds("b", b, tc.b);
      if (tc.c != Holds::None) {
        ASSERT_TRUE(c.has_value());
        expectHolds("c", *c, tc.c);
      }
      EXPECT_EQ(isOpen(first), tc.firstOpen);
      EXPECT_EQ(isOpen(second), tc.secondOpen);
    }
    // Every owner has gone: only the released descriptor is still open.
    EXPECT_EQ(isClosed(first), released != first);
    EXPECT_TRUE(isClosed(second));
    if (released >= 0) {
      EXPECT_EQ(::close(released), 0);
    }
  }
}

TEST(Fd, ClosingKeepsErrno) {
  // INT_MAX is never an open descriptor: its close fails with EBADF, which
  // must not replace the errno of whatever failed before. spare is an open
  // descriptor a case may take over.
  struct Case {
    const char* name;
    std::function<void(int fd, int spare)> closeIt;
  };
  const Case cases[] = {
      {"destruction", [](int fd, int) { Fd owner(fd); }},
      {"reset", [](int fd, int) { Fd(fd).reset(); }},
      {"reset to another descriptor",
       [](int fd, int spare) {
         Fd owner(fd);
         owner.reset(spare);
       }},
      {"move assignment over it",
       [](int fd, int spare) {
         Fd owner(fd);
         owner = Fd(spare);
       }},
  };
  for (const Case& tc : cases) {
    for (bool open : {true, false}) {
      SCOPED_TRACE(std::string(tc.name) + (open ? ", open descriptor" : ", close fails"));
      const int fd = open ? openNull() : INT_MAX;
      const int spare = openNull();
      errno = ENOSPC;
      tc.closeIt(fd, spare);
      EXPECT_EQ(errno, ENOSPC);
      if (open) {
        EXPECT_TRUE(isClosed(fd));
      }
      if (isOpen(spare)) ::close(spare);
    }
  }
}

}  // namespace
}  // namespace quelto::sys
