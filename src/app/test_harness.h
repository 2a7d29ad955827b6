// Test build only: drives the real program from outside. A test connects to
// the local socket named by QUORVANE_TEST_SOCKET and sends one JSON object a
// line, as a page would call:
//   {"id": 1, "cmd": "load", "args": {...}, "window": "main"}
//   {"id": 2, "eval": "return document.title", "window": "main"}
// and reads one JSON object a line back:
//   {"id": 1, "ok": <value>} | {"id": 1, "bytes": "<base64>"} | {"id": 1, "error": "<text>"}
//   {"event": "reply", "target": null | "<label>", "payload": <value>}  (every emit)
#pragma once

#ifdef QUORVANE_TEST_BUILD

#include "core/app_context.h"

#include <memory>

namespace qv {

class TestHarness;

// None when QUORVANE_TEST_SOCKET is not set. Lives until the program ends.
[[nodiscard]] std::shared_ptr<TestHarness> start_test_harness(AppContext& app);

}  // namespace qv

#endif
