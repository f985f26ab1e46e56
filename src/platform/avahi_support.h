// Small owners and helpers shared by the two Avahi-based responders.
#pragma once

#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kesto::platform::avahi {

struct StringListFree {
  void operator()(AvahiStringList* list) const { avahi_string_list_free(list); }
};
using StringList = std::unique_ptr<AvahiStringList, StringListFree>;

// The TXT pairs as Avahi's list, in the order given.
inline StringList txt_list(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Avahi prepends each entry and writes the list back to front, so adding in
  // order puts the pairs on the wire in order.
  AvahiStringList* list = nullptr;
  for (const auto& [key, value] : pairs) list = avahi_string_list_add_pair(list, key.c_str(), value.c_str());
  return StringList(list);
}

// A string Avahi allocated, as an owned std::string.
inline std::string take_string(char* text) {
  std::string out = text ? text : "";
  avahi_free(text);
  return out;
}

// The poll loop thread every Avahi object of one responder runs on. Callbacks
// run on it with its lock held; other threads take the lock around calls
// (std::lock_guard works on it directly).
class ThreadedPoll {
 public:
  ThreadedPoll() : poll_(avahi_threaded_poll_new()) {}
  ThreadedPoll(const ThreadedPoll&) = delete;
  ThreadedPoll& operator=(const ThreadedPoll&) = delete;
  ~ThreadedPoll() {
    if (poll_) avahi_threaded_poll_free(poll_);  // stops and joins the thread first
  }

  bool valid() const { return poll_ != nullptr; }
  const AvahiPoll* api() const { return avahi_threaded_poll_get(poll_); }
  bool start() { return avahi_threaded_poll_start(poll_) == 0; }
  // Joins the thread; no callback runs after this returns.
  void stop() { avahi_threaded_poll_stop(poll_); }
  void lock() { avahi_threaded_poll_lock(poll_); }
  void unlock() { avahi_threaded_poll_unlock(poll_); }

 private:
  AvahiThreadedPoll* poll_;
};

}  // namespace kesto::platform::avahi
