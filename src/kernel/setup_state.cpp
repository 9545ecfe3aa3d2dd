#include "kernel/setup_state.hpp"

namespace tolvara::kernel {

CancelSender::CancelSender(std::shared_ptr<CancelChannel> channel) : channel_(std::move(channel)) {}

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

CancelSender::~CancelSender() { close(); }

bool CancelSender::fire() {
  if (!channel_) return false;
  std::function<void()> wake;
  bool heard = false;
  {
    std::lock_guard lock(channel_->mu);
    heard = channel_->listening && !channel_->signalled;
    channel_->signalled = true;
    if (heard) wake = channel_->wake;
  }
  channel_.reset();
  if (wake) wake();
  return heard;
}

// A sender that goes away unfired stops the run as well.
void CancelSender::close() { (void)fire(); }

}  // namespace tolvara::kernel
