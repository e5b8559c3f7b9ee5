/*
 * Runs each task on a std::thread of its own with the one shared cancellable, and gives it a Post
 * that queues work as an idle source on the stored context. Queued work checks the shared open
 * flag when it fires. close() clears that flag, cancels and joins every thread, so work queued
 * before then is left unrun.
 */
#include "shell/updater/background.h"

namespace halvane::updater {

namespace {

// Owning a reference to the Open keeps still_open valid until the idle source frees this, even
// once the Background is gone.
struct Handed {
  std::shared_ptr<void> open;
  const bool* still_open;
  std::function<void()> work;
};

}  // namespace

Background::Background(GMainContext* context)
    : context_(context != nullptr ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default())),
      cancellable_(g_cancellable_new()) {}

Background::~Background() {
  close();
  g_object_unref(cancellable_);
  g_main_context_unref(context_);
}

void Background::run(Task task) {
  // After close() a task is dropped without running.
  if (!open_->open) return;
  Post post = [context = context_, open = open_](std::function<void()> work) {
    auto* handed = new Handed{open, &open->open, std::move(work)};
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* h = static_cast<Handed*>(data);
          if (*h->still_open) h->work();
          return G_SOURCE_REMOVE;
        },
        handed, [](gpointer data) { delete static_cast<Handed*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
  };
  // Threads that have ended are joined here, so a long session keeps none.
  std::erase_if(running_, [](Running& r) {
    if (!r.finished->load()) return false;
    r.thread.join();
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([task = std::move(task), post = std::move(post), cancellable = cancellable_, finished] {
    task(cancellable, post);
    finished->store(true);
  });
  running_.push_back({std::move(thread), std::move(finished)});
}

void Background::close() {
  open_->open = false;
  g_cancellable_cancel(cancellable_);
  // Blocks until each task returns, so a task that ignores the cancellable holds up close().
  for (auto& r : running_) r.thread.join();
  running_.clear();
}

}  // namespace halvane::updater
