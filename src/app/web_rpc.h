// The web interface on the HTTP listener: JSON-RPC 2.0 at /rpc (logins,
// services commands run as the logged-in account, registration and
// account and channel queries), Prometheus metrics at /metrics, a health
// check at /health, and the static files of the web panel at /.
#pragma once

#include <cstddef>

// Registers the reload callback that reads the "http" section and starts
// or stops the listener, and the exit routine that stops it.
void web_init();

// Sessions alive, for tests and the metrics.
std::size_t web_session_count();
