#pragma once
// The updater's work off the main loop, owned so that none of it outlives its
// owner: each task runs on a thread of its own with one shared cancellable,
// and what a task hands back runs on the main context only while the owner
// is open. Closing (the program ends) cancels every task, waits for them, and
// drops what they handed back that has not run yet.

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace halvane::updater {

class Background {
 public:
  // Runs `work` on the main context later, unless the owner has closed by then.
  using Post = std::function<void(std::function<void()> work)>;
  using Task = std::function<void(GCancellable* cancellable, const Post& post)>;

  // Handed-back work goes to `context` (the default main context when null).
  explicit Background(GMainContext* context = nullptr);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // From the main context's thread.
  void run(Task task);
  void close();

 private:
  struct Open {
    bool open = true;  // read and written on the main context's thread only
  };
  GMainContext* context_;
  std::shared_ptr<Open> open_ = std::make_shared<Open>();
  GCancellable* cancellable_;
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Running> running_;
};

}  // namespace halvane::updater
