// What the WinHTTP request passes: its limits, and the answer to a server that asks for a
// client certificate. The calls are recorded through the table of http_windows.h; wine
// shows neither.
#include "vesk-updater/download/http_windows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace download::http {
namespace {

struct Recorded {
  std::vector<std::string> calls;
  std::vector<DWORD> sendFailures;     // GetLastError of each failing send, in order; then success
  std::vector<DWORD> receiveFailures;  // likewise for the wait for the response
};
Recorded* rec = nullptr;

BOOL WINAPI FakeSend(HINTERNET, LPCWSTR, DWORD, LPVOID, DWORD, DWORD, DWORD_PTR) {
  rec->calls.push_back("send");
  if (rec->sendFailures.empty()) return TRUE;
  SetLastError(rec->sendFailures.front());
  rec->sendFailures.erase(rec->sendFailures.begin());
  return FALSE;
}
BOOL WINAPI FakeReceive(HINTERNET, LPVOID) {
  rec->calls.push_back("receive");
  if (rec->receiveFailures.empty()) return TRUE;
  SetLastError(rec->receiveFailures.front());
  rec->receiveFailures.erase(rec->receiveFailures.begin());
  return FALSE;
}
BOOL WINAPI FakeSetOption(HINTERNET, DWORD option, LPVOID buffer, DWORD size) {
  std::string text = "option " + std::to_string(option) + " size " + std::to_string(size);
  if (option == WINHTTP_OPTION_CLIENT_CERT_CONTEXT) text += buffer == WINHTTP_NO_CLIENT_CERT_CONTEXT ? " none" : " some";
  else if (size == sizeof(DWORD)) text += " = " + std::to_string(*static_cast<DWORD*>(buffer));
  rec->calls.push_back(text);
  return TRUE;
}
BOOL WINAPI FakeSetTimeouts(HINTERNET, int resolve, int connect, int send, int receive) {
  rec->calls.push_back("timeouts " + std::to_string(resolve) + " " + std::to_string(connect) + " " +
                       std::to_string(send) + " " + std::to_string(receive));
  return TRUE;
}

class WinHttpCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Calls();
    rec = &rec_;
    Calls() = WinHttpCalls{FakeSend, FakeReceive, FakeSetOption, FakeSetTimeouts};
  }
  void TearDown() override {
    Calls() = saved_;
    rec = nullptr;
  }
  Recorded rec_;
  WinHttpCalls saved_;
  const HINTERNET req_ = reinterpret_cast<HINTERNET>(0x1234);
};

const std::string kSendLimits = "timeouts 30000 30000 10000 10000";
const std::string kWaitLimits = "timeouts 30000 30000 -1 -1";
const std::string kNoReceiveLimit = "option " + std::to_string(WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT) + " size 4 = " +
                                    std::to_string(INFINITE);
const std::string kNoCertificate = "option " + std::to_string(WINHTTP_OPTION_CLIENT_CERT_CONTEXT) + " size 0 none";

// Name resolution is bounded like the connection (0 would mean no limit), before the send
// and while the response is awaited.
TEST_F(WinHttpCallsTest, NameResolutionIsBounded) {
  SetSendTimeouts(req_);
  EXPECT_FALSE(SendAndWait(req_, L""));
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{kSendLimits, "send", kWaitLimits, kNoReceiveLimit, "receive"}));
}

// A request for a client certificate, in the send or in the wait for the response, is
// answered once with none and the request sent again; a second request, or any other
// failure, is the request's failure.
TEST_F(WinHttpCallsTest, ClientCertificateRequestIsAnsweredWithNone) {
  const DWORD need = ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED;
  struct Case {
    const char* name;
    std::vector<DWORD> sendFailures, receiveFailures;
    std::vector<std::string> calls;
    bool fails;
  };
  const Case cases[] = {
      {"in the send", {need}, {},
       {"send", kNoCertificate, "send", kWaitLimits, kNoReceiveLimit, "receive"}, false},
      {"in the wait", {}, {need},
       {"send", kWaitLimits, kNoReceiveLimit, "receive", kNoCertificate, kSendLimits, "send", kWaitLimits,
        kNoReceiveLimit, "receive"},
       false},
      {"asked twice", {need, need}, {}, {"send", kNoCertificate, "send"}, true},
      {"asked in both", {need}, {need},
       {"send", kNoCertificate, "send", kWaitLimits, kNoReceiveLimit, "receive"}, true},
      {"another failure", {ERROR_WINHTTP_CANNOT_CONNECT}, {}, {"send"}, true},
  };
  for (const auto& c : cases) {
    rec_ = Recorded{{}, c.sendFailures, c.receiveFailures};
    const auto failed = SendAndWait(req_, L"");
    EXPECT_EQ(failed.has_value(), c.fails) << c.name;
    if (failed) {
      EXPECT_EQ(failed->stage, Stage::kNoResponse) << c.name;
    }
    EXPECT_EQ(rec_.calls, c.calls) << c.name;
  }
}

}  // namespace
}  // namespace download::http
