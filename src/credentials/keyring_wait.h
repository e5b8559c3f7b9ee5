#pragma once
// How long one credential command waits for the Secret Service. The commands
// run on the window's thread, and a keyring that never answers (a locked
// collection whose unlock prompt cannot show, or one nobody answers) would
// otherwise stop the window for good. Every call of a command shares one
// budget; when it is spent, the command stops waiting and fails.
//
// The call in flight is left behind rather than cancelled: cancelling makes
// libsecret dismiss an open unlock prompt, and gnome-keyring 42 aborts when
// an unlock prompt is dismissed (an assertion in its unlock code). So the
// prompt stays for the user to answer or close, and the keyring keeps running.
// While a call left behind is still open, later commands send nothing: they
// wait, within their own budget, for it to end. A second unlock prompt
// queued behind an open one leaves gnome-keyring unable to prompt again.

#include <gio/gio.h>

#include <chrono>
#include <functional>

#include "base/glib_ptr.h"

namespace halvane::credentials {

// Long enough for a person to type the keyring's password at its prompt.
inline constexpr std::chrono::seconds kKeyringWait{30};

class KeyringWait {
 public:
  explicit KeyringWait(std::chrono::seconds budget);
  KeyringWait(const KeyringWait&) = delete;
  KeyringWait& operator=(const KeyringWait&) = delete;

  // Starts one asynchronous call (given its callback and the callback's data)
  // and runs the callbacks of the keyring's calls, on a main context of their
  // own, until it ends or the budget is spent. The result to finish the call
  // with, or nullptr when the time ran out; from then on no further call
  // starts. Callers run one at a time (the credential commands hold
  // CREDENTIAL_LOCK).
  using Start = std::function<void(GAsyncReadyCallback, gpointer)>;
  ObjectPtr<GAsyncResult> run(const Start& start);

  std::chrono::seconds budget() const { return budget_; }
  bool timed_out() const { return timed_out_; }

  // Marks that a call which changes the record has been sent, so that a
  // later time-out does not claim that nothing was changed.
  void change_sent() { change_sent_ = true; }
  bool was_change_sent() const { return change_sent_; }

 private:
  using Clock = std::chrono::steady_clock;

  // Runs the keyring's context until `done` holds or the budget is spent;
  // whether `done` holds.
  bool run_until(const std::function<bool()>& done) const;

  std::chrono::seconds budget_;
  Clock::time_point deadline_;
  bool timed_out_ = false;
  bool change_sent_ = false;
};

}  // namespace halvane::credentials
