#include "credentials/keyring_wait.h"

namespace halvane::credentials {

namespace {

// The keyring's calls of the whole process: the context their callbacks run
// on, and how many of them have not ended, those left behind included.
struct Keyring {
  GMainContext* context = g_main_context_new();
  int unfinished = 0;
};

Keyring& keyring() {
  static Keyring* const instance = new Keyring;  // lives as long as the process
  return *instance;
}

// Where a call's callback leaves its result. A call left behind frees its
// slot itself when it ends at last.
struct Slot {
  GAsyncResult* result = nullptr;
  bool left_behind = false;
};

void on_done(GObject*, GAsyncResult* result, gpointer data) {
  auto* slot = static_cast<Slot*>(data);
  --keyring().unfinished;
  if (slot->left_behind) {
    delete slot;
    return;
  }
  slot->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean wake(gpointer) { return G_SOURCE_REMOVE; }

}  // namespace

KeyringWait::KeyringWait(std::chrono::seconds budget) : budget_(budget), deadline_(Clock::now() + budget) {}

bool KeyringWait::run_until(const std::function<bool()>& done) const {
  GMainContext* context = keyring().context;
  while (!done()) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline_) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now);
    GSource* timer = g_timeout_source_new(static_cast<guint>(left.count()));
    g_source_set_callback(timer, wake, nullptr, nullptr);
    g_source_attach(timer, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  return true;
}

ObjectPtr<GAsyncResult> KeyringWait::run(const Start& start) {
  if (timed_out_) return nullptr;
  // Callbacks go to the context that is the thread's default when a call
  // starts, so this one runs nothing of the window's meanwhile.
  g_main_context_push_thread_default(keyring().context);
  Slot* slot = nullptr;
  const bool earlier_ended = run_until([] { return keyring().unfinished == 0; });
  if (earlier_ended) {
    slot = new Slot;
    ++keyring().unfinished;
    start(on_done, slot);
    if (!run_until([slot] { return slot->result != nullptr; })) {
      slot->left_behind = true;
      slot = nullptr;
    }
  }
  g_main_context_pop_thread_default(keyring().context);
  if (slot == nullptr) {
    timed_out_ = true;
    return nullptr;
  }
  ObjectPtr<GAsyncResult> result(slot->result);
  delete slot;
  return result;
}

}  // namespace halvane::credentials
