// Which rows of a listener table count as this machine's 127.0.0.1 port.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sys/procinfo.h"

namespace qs = quillomat::sys;

TEST(ListenerTable, OwnersOfTheLoopbackPort) {
  auto v4 = [](unsigned char a, unsigned char b, unsigned char c, unsigned char d, int port, long pid) {
    qs::TcpListener l;
    l.address = {a, b, c, d};
    l.port = port;
    l.pid = pid;
    return l;
  };
  auto v6 = [](std::vector<unsigned char> bytes, int port, long pid) {
    qs::TcpListener l;
    l.ipv6 = true;
    std::copy(bytes.begin(), bytes.end(), l.address.begin());
    l.port = port;
    l.pid = pid;
    return l;
  };
  const std::vector<unsigned char> any6(16, 0);
  std::vector<unsigned char> loop6(16, 0);
  loop6[15] = 1;
  const std::vector<unsigned char> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  const std::vector<qs::TcpListener> table = {
      v4(127, 0, 0, 1, 9282, 40),
      v4(0, 0, 0, 0, 9282, 41),
      v4(10, 0, 0, 5, 9282, 42),  // another interface
      v4(127, 0, 0, 1, 9283, 43),  // another port
      v4(127, 0, 0, 1, 9282, 0),   // owner not named (Wine)
      v6(any6, 9282, 44),
      v6(loop6, 9282, 45),  // [::1]: not where 127.0.0.1 lands
      v6(mapped, 9282, 46),
      v6(any6, 9282, 40),  // one process, two families: named once
  };
  EXPECT_EQ(qs::loopback_listener_owners(table, 9282), (std::vector<long>{40, 41, 44, 46}));
  EXPECT_EQ(qs::loopback_listener_owners(table, 9283), (std::vector<long>{43}));
  EXPECT_TRUE(qs::loopback_listener_owners(table, 9284).empty());
}
