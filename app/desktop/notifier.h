// The end-of-run notification through libnotify: one notification, each run end replacing
// the last. Quiet when no notification server answers.
#pragma once

#include <mutex>
#include <string>

typedef struct _NotifyNotification NotifyNotification;

namespace qm::app {

class Notifier {
 public:
  Notifier() = default;
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Any thread. The body is escaped as markup; the title is plain text.
  void show(const std::string& title, const std::string& body);

 private:
  std::mutex mu_;
  NotifyNotification* notification_ = nullptr;
};

// Any thread, blocking: a notification server answers on the session bus.
bool notification_server_answers();

}  // namespace qm::app
