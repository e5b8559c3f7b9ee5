#pragma once

namespace halvane {

// Assembles the shell and runs it for the life of the process; never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace halvane
