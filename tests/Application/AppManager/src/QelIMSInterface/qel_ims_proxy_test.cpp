// The own address and the server's address list: dotted addresses, names with several
// addresses from the device's hosts table, and what counts as no address.
#include "qel_ims_proxy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <winsock2.h>

#include "test_support.h"
#include "trace_reader.h"

namespace {

std::vector<std::string> addresses(QelImsProxyAddr* list) {
  std::vector<std::string> out;
  for (; list; list = list->next) out.push_back(list->addr);
  return out;
}

class QelImsProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream hosts(imstest::test_root() + "/hosts");
    hosts << "127.0.19.20 two.example.net\n127.0.19.21 two.example.net\n127.0.19.30 one.example.net\n"
             "127.0.0.1 handset\n";
  }
  void TearDown() override { QelIms_ClearProxyList(&list_); }
  QelImsProxyAddr* list_ = nullptr;
};

struct ResolveCase {
  const char* host;
  int result;
  std::vector<std::string> appended;
};

TEST_F(QelImsProxy, ResolutionAppendsEveryAddressInOrder) {
  const ResolveCase cases[] = {
      {"127.0.19.7", 1, {"127.0.19.7"}},
      {"0.0.0.0", 1, {"0.0.0.0"}},
      {"255.255.255.255", 1, {"255.255.255.255"}},
      {"127.0.19.256", 0, {}},
      {"256.1.1.1", 0, {}},
      {"1.2.3.0004", 0, {}},
      {"1.2.3.4.5", 0, {}},
      {"1.2.3.4x", 0, {}},
      {"two.example.net", 1, {"127.0.19.20", "127.0.19.21"}},
      {"one.example.net", 1, {"127.0.19.30"}},
      {"unknown.invalid", 2, {}},
      {"", 2, {}},
      {nullptr, 2, {}},
  };
  for (const ResolveCase& c : cases) {
    QelIms_ClearProxyList(&list_);
    const std::string where = c.host ? c.host : "(null)";
    EXPECT_EQ(QelIms_ResolveProxyHostName(c.host, &list_), c.result) << where;
    EXPECT_EQ(addresses(list_), c.appended) << where;
  }
}

TEST_F(QelImsProxy, ResolutionAppendsAndTheHeadIsDropped) {
  ASSERT_EQ(QelIms_ResolveProxyHostName("one.example.net", &list_), 1);
  ASSERT_EQ(QelIms_ResolveProxyHostName("two.example.net", &list_), 1);
  EXPECT_EQ(addresses(list_), (std::vector<std::string>{"127.0.19.30", "127.0.19.20", "127.0.19.21"}));
  QelIms_DropFirstProxy(&list_);
  EXPECT_EQ(addresses(list_), (std::vector<std::string>{"127.0.19.20", "127.0.19.21"}));
  QelIms_ClearProxyList(&list_);
  EXPECT_EQ(list_, nullptr);
  QelIms_DropFirstProxy(&list_);
}

TEST_F(QelImsProxy, UnresolvedNameIsTraced) {
  imstest::clear_trace();
  EXPECT_EQ(QelIms_ResolveProxyHostName("unknown.invalid", &list_), 2);
  EXPECT_NE(imstest::read_trace().find("Server address is not resolved"), std::string::npos);
}

TEST_F(QelImsProxy, OwnAddressLoopbackCountsAsNone) {
  char address[16] = "x";
  ASSERT_TRUE(cehost::set_own_address("127.0.19.5"));
  EXPECT_EQ(QelIms_GetLocalIp(address), 1);
  EXPECT_STREQ(address, "127.0.19.5");
  ASSERT_TRUE(cehost::set_own_address("127.0.0.1"));
  EXPECT_EQ(QelIms_GetLocalIp(address), 0);
  EXPECT_EQ(QelIms_GetLocalIp(nullptr), 0);
}

}  // namespace
