// The parity of a serial line: part of a scale's settings and of how the
// backend sets up a port.
#pragma once

namespace kv {

enum class Parity { None, Even, Odd };

}  // namespace kv
