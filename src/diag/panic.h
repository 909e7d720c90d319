#pragma once
#include <source_location>
#include <string>
#include <string_view>

namespace talven {
class Clock;
}

namespace talven::diag {

class Reporter;

// The fatal-error path for conditions that must never fail. Logs "PANIC <message> at
// <file>:<line>", reports it, gives the report 1.5 s, writes the message to stderr and aborts.
// Before `install_panic_hook` it only writes to stderr and aborts.
[[noreturn]] void panic(std::string_view message,
                        std::source_location location = std::source_location::current());

// Routes panics and uncaught exceptions (through the terminate handler) to the hook.
// `reporter` and `clock` must live for the rest of the process.
void install_panic_hook(Reporter& reporter, Clock& clock);
// Detaches `reporter` from the panic path before it goes (a later panic only logs, writes to
// stderr and aborts); nothing happens when another reporter is installed.
void remove_panic_hook(const Reporter& reporter);

// The hook's own steps, without the abort: log, report, wait. Exposed for tests.
void run_panic_hook(std::string_view message, std::string_view location, Reporter& reporter,
                    Clock& clock);

// "file:line" of a location, the file without its folders.
std::string location_text(const std::source_location& location);

}  // namespace talven::diag
