// Test builds only: the pieces bench/transport.mjs measures against each
// other, beside the command transport itself (ipc_scheme.cpp):
//   - "__bench_bytes" on the ipc scheme answers x-bench-size bytes, handed to
//     WebKit with their length known (as every command's answer is) or, with
//     x-bench-stream: 1, as a stream of unknown length;
//   - with --halvane-test-transport-bench, the script message channel
//     "halvaneTransportBench" (a reply per message): a number asks for that
//     many bytes back as a string, bytes sent (an ArrayBuffer) are answered
//     with their count.
// A release build has neither.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <string>
#include <vector>

namespace halvane {

class MainWindow;

// The bytes of a bench answer: printable ASCII, so every path can carry them as text.
const std::string& bench_answer_bytes(std::size_t size);

void install_transport_bench(const std::vector<std::string>& args, MainWindow& window);

}  // namespace halvane
