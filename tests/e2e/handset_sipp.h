// The fixture of the handset (imsctl on libIMS.so) against scripted far ends: the handset's
// account on its own 127.0.N.x, the sipp peers it meets, and the checks every case ends with.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e_addresses.h"
#include "handset.h"
#include "sipp_peer.h"
#include "test_support.h"

namespace handset_sipp {

using e2e::Handset;
using e2e::SippPeer;

inline constexpr char kPassword[] = "e2e-Pw-1001";

class HandsetSipp : public ::testing::Test {
 protected:
  std::unique_ptr<e2e::TestNet> net;
  std::unique_ptr<Handset> handset;
  std::vector<std::unique_ptr<SippPeer>> peers;

  // The handset's account: 1001 at ims.example, its server `server` (an address or a name
  // of the hosts table).
  void prepare(int n, const std::string& server = "", const std::vector<std::string>& hosts = {}) {
    net.reset(new e2e::TestNet(n));
    handset.reset(new Handset(net->handset()));
    std::string error;
    ASSERT_TRUE(handset->prepare({{"Number", "1001"},
                                  {"Password", kPassword},
                                  {"Address", server.empty() ? net->sipp() : server},
                                  {"DomainName", e2e::kDomain},
                                  {"Port", "5060"},
                                  {"RegisterExpire", "600"}},
                                 hosts, &error))
        << error;
  }

  SippPeer& sipp(const std::string& scenario, const std::string& address, const std::vector<std::string>& args) {
    peers.emplace_back(new SippPeer());
    std::string error;
    EXPECT_TRUE(peers.back()->start(scenario, address, args, imstest::test_root(), &error)) << error;
    return *peers.back();
  }

  void start(const std::vector<std::string>& options = {}) {
    std::string error;
    ASSERT_TRUE(handset->start(options, &error)) << error;
    ASSERT_TRUE(handset->wait_event(1, e2e::kHangMs)) << handset->output();
  }

  // The handset registered through a far end that is also the registrar, and dials it;
  // sipp ends after `calls` dialogs (the REGISTER and the INVITE), none: it runs on.
  void registered_and_dialling(const std::string& scenario, int n, const std::string& expires = "600",
                               const std::string& calls = "2") {
    prepare(n);
    std::vector<std::string> args = {"-set", "expires", expires};
    if (!calls.empty()) args.insert(args.end(), {"-m", calls});
    sipp(scenario, net->sipp(), args);
    start();
    ASSERT_TRUE(handset->wait_event(5, e2e::kHangMs)) << handset->output();
    ASSERT_TRUE(handset->send("dial 2002"));
  }

  void TearDown() override {
    if (handset) {
      EXPECT_EQ(handset->finish(), 0) << handset->output();
      EXPECT_EQ(handset->problems(), "") << handset->output();
      EXPECT_EQ(handset->output().find(kPassword), std::string::npos) << "the password is never shown";
    }
  }
};

}  // namespace handset_sipp
