// The setup runner's part of the application state: the run that holds the one-run slot,
// and the sending end of its cancel signal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace tolvara::kernel {

// What the two ends of a run's cancel signal share.
struct CancelChannel {
  std::mutex mu;
  bool signalled = false;
  bool listening = true;  // the receiving end still exists
  std::function<void()> wake;
};

// The sending end of a run's one-shot cancel signal. Dropping it without firing tells the
// run to stop as well.
class CancelSender {
 public:
  explicit CancelSender(std::shared_ptr<CancelChannel> channel);
  CancelSender(CancelSender&& other) noexcept = default;
  CancelSender& operator=(CancelSender&& other) noexcept;
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;
  ~CancelSender();

  // Fires the signal; true when the run still listened for it. Fires at most once.
  bool fire();

 private:
  void close();
  std::shared_ptr<CancelChannel> channel_;
};

// The run that holds the slot.
struct ActiveRun {
  std::uint64_t run = 0;
  CancelSender cancel;
};

}  // namespace tolvara::kernel
