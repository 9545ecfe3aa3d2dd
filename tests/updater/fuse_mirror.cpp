#include "fuse_mirror.hpp"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

namespace tolvara::test {

namespace fs = std::filesystem;

namespace {

fuse_attr attributes_of(std::uint64_t node, const struct stat& st) {
  fuse_attr a{};
  a.ino = node;
  a.size = static_cast<std::uint64_t>(st.st_size);
  a.blocks = static_cast<std::uint64_t>(st.st_blocks);
  a.atime = static_cast<std::uint64_t>(st.st_atime);
  a.mtime = static_cast<std::uint64_t>(st.st_mtime);
  a.ctime = static_cast<std::uint64_t>(st.st_ctime);
  a.mode = st.st_mode;
  a.nlink = static_cast<std::uint32_t>(st.st_nlink);
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  a.blksize = 4096;
  return a;
}

template <class T>
const T& body_as(const char* request) {
  return *reinterpret_cast<const T*>(request + sizeof(fuse_in_header));
}

}  // namespace

FuseMirror::FuseMirror(fs::path source, const fs::path& image) {
  if (!image.empty()) image_ = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  // Not closed on exec: the mount command inherits it.
  fuse_ = ::open("/dev/fuse", O_RDWR | O_NONBLOCK);
  if (fuse_ < 0) return;
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  nodes_[FUSE_ROOT_ID] = std::move(source);
  thread_ = std::thread([this] { serve(); });
}

FuseMirror::~FuseMirror() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
  }
  for (int fd : open_files_) ::close(fd);
  if (stop_ >= 0) ::close(stop_);
  if (image_ >= 0) ::close(image_);
  if (fuse_ >= 0) ::close(fuse_);
}

std::string FuseMirror::mount_options() const {
  return "fd=" + std::to_string(fuse_) + ",rootmode=40000,user_id=" + std::to_string(::geteuid()) +
         ",group_id=" + std::to_string(::getegid());
}

void FuseMirror::serve() {
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    pollfd p[2] = {{fuse_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(p, 2, 100) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    if (!p[0].revents) continue;
    if (::read(fuse_, buffer.data(), buffer.size()) >= 0) {
      answer(buffer.data());
    } else if (errno == EPERM) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // not mounted yet
    } else if (errno != EAGAIN && errno != EINTR && errno != ENOENT) {
      return;  // ENODEV: the mount is gone
    }
  }
}

void FuseMirror::answer(const char* req) {
  const auto& in = *reinterpret_cast<const fuse_in_header*>(req);
  auto reply = [&](int error, const void* data = nullptr, std::size_t length = 0) {
    if (error) length = 0;
    fuse_out_header out{};
    out.len = static_cast<std::uint32_t>(sizeof out + length);
    out.error = -error;
    out.unique = in.unique;
    iovec parts[2] = {{&out, sizeof out}, {const_cast<void*>(data), length}};
    (void)!::writev(fuse_, parts, 2);
  };
  // The node's file's attributes, or why there are none.
  auto stat_of = [&](std::uint64_t node, struct stat& st) {
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return ENOENT;
    return ::lstat(it->second.c_str(), &st) == 0 ? 0 : errno;
  };

  switch (in.opcode) {
    case FUSE_INIT: {
      const auto& init = body_as<fuse_init_in>(req);
      fuse_init_out out{};
      out.major = FUSE_KERNEL_VERSION;
      out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
      out.max_readahead = init.max_readahead;
      out.max_background = 16;
      out.congestion_threshold = 12;
      out.max_write = 4096;
      out.time_gran = 1;
      return reply(0, &out, sizeof out);
    }
    case FUSE_LOOKUP: {
      auto parent = nodes_.find(in.nodeid);
      if (parent == nodes_.end()) return reply(ENOENT);
      const fs::path path = parent->second / std::string(req + sizeof(fuse_in_header));
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return reply(errno);
      auto known = std::find_if(nodes_.begin(), nodes_.end(), [&](const auto& n) { return n.second == path; });
      const std::uint64_t node = known != nodes_.end() ? known->first : nodes_.rbegin()->first + 1;
      nodes_[node] = path;
      fuse_entry_out out{};
      out.nodeid = node;
      out.entry_valid = out.attr_valid = 60;
      out.attr = attributes_of(node, st);
      return reply(0, &out, sizeof out);
    }
    case FUSE_GETATTR: {
      struct stat st {};
      if (int err = stat_of(in.nodeid, st)) return reply(err);
      fuse_attr_out out{};
      out.attr_valid = 60;
      out.attr = attributes_of(in.nodeid, st);
      return reply(0, &out, sizeof out);
    }
    case FUSE_OPEN: {
      if ((body_as<fuse_open_in>(req).flags & O_ACCMODE) != O_RDONLY) return reply(EROFS);
      auto it = nodes_.find(in.nodeid);
      if (it == nodes_.end()) return reply(ENOENT);
      int fd = ::open(it->second.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return reply(errno);
      open_files_.insert(fd);
      fuse_open_out out{};
      out.fh = static_cast<std::uint64_t>(fd);
      return reply(0, &out, sizeof out);
    }
    case FUSE_READ: {
      const auto& read = body_as<fuse_read_in>(req);
      std::vector<char> data(read.size);
      ssize_t n = ::pread(static_cast<int>(read.fh), data.data(), data.size(), static_cast<off_t>(read.offset));
      if (n < 0) return reply(errno);
      return reply(0, data.data(), static_cast<std::size_t>(n));
    }
    case FUSE_RELEASE: {
      int fd = static_cast<int>(body_as<fuse_release_in>(req).fh);
      if (open_files_.erase(fd)) ::close(fd);
      return reply(0);
    }
    case FUSE_STATFS: {
      fuse_statfs_out out{};
      out.st.bsize = out.st.frsize = 4096;
      out.st.namelen = 255;
      return reply(0, &out, sizeof out);
    }
    case FUSE_FLUSH:
    case FUSE_DESTROY: return reply(0);
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT: return;  // these take no answer
    default: return reply(ENOSYS);
  }
}

}  // namespace tolvara::test
