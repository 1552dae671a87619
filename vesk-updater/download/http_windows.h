// The WinHTTP calls of the request, behind a table that tests replace to record what is
// passed (wine does not show how Windows answers a server that asks for a client
// certificate, nor how it bounds name resolution).
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <optional>
#include <string>

#include "vesk-updater/download/http.h"

namespace download::http {

struct WinHttpCalls {
  decltype(&WinHttpSendRequest) sendRequest = WinHttpSendRequest;
  decltype(&WinHttpReceiveResponse) receiveResponse = WinHttpReceiveResponse;
  decltype(&WinHttpSetOption) setOption = WinHttpSetOption;
  decltype(&WinHttpSetTimeouts) setTimeouts = WinHttpSetTimeouts;
};
// The calls in use; the real ones unless a test put others in.
WinHttpCalls& Calls();

// The limits every request gets before it is sent: name resolution and connecting 30 s
// each; each read and write of the send (TCP connect, TLS handshake, request) 10 s.
void SetSendTimeouts(HINTERNET req);
// Sends the request and waits, without a limit, for the response head; nothing when it
// came, else the failure. A server that asks for a client certificate without requiring
// one is answered with none (the request is sent once more).
std::optional<Outcome> SendAndWait(HINTERNET req, const std::wstring& headers);

}  // namespace download::http
