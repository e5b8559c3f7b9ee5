#pragma once
// What the host (byte_channel.cpp) and the web-process extension
// (web_extension/) say to each other. Both sides include this header and
// nothing else of each other; it needs nothing but the standard library.
//
// take  page → host   parameters (s ticket)            a ticket the command scheme answered
//       host → page   reply (bts) ok, size, error text; fd 0: a memfd holding `size` bytes
//                     and one NUL after them at its start (it may be larger)
// done  page → host   parameters (s ticket), no reply: the page has read that answer, and
//                     the host may write the next one into the same memory
// put   page → host   parameters (t size); fd 0: a memfd of `size` bytes
//       host → page   reply (bts) ok, size, the ticket (or the error text)
//
// The command scheme stays the one way a command runs: a ticket only names
// bytes of an answer the scheme decided on, or bytes a command on the scheme
// then names as its body (one redeem each, within the life of one page).

#include <cstddef>

namespace halvane::byte_channel {

inline constexpr const char* kTake = "halvane-bytes.take";
inline constexpr const char* kDone = "halvane-bytes.done";
inline constexpr const char* kPut = "halvane-bytes.put";
inline constexpr const char* kTakeParameters = "(s)";
inline constexpr const char* kDoneParameters = "(s)";
inline constexpr const char* kPutParameters = "(t)";
inline constexpr const char* kReplyParameters = "(bts)";

// The page's object, defined by the extension in the app's own main frame only.
inline constexpr const char* kPageObject = "__HALVANE_BYTES__";
// The origin whose main frame gets it.
inline constexpr const char* kPageOrigin = "app://localhost";

// The extension's file name, looked for in the program's library folder.
inline constexpr const char* kExtensionFile = "libhalvane-web-extension.so";
// That folder, relative to the folder of the executable:
// <prefix>/bin/../lib/halvane-desktop/web-extension for an installed program,
// <build>/src/../lib/halvane-desktop/web-extension for a build tree. A folder
// of its own below the program's: a package with a shared object right in a
// folder of /usr/lib would have its scripts run ldconfig, which a module
// loaded by path never needs.
inline constexpr const char* kExtensionFolder = "../lib/halvane-desktop/web-extension";

}  // namespace halvane::byte_channel
