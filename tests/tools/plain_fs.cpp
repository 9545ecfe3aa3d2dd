// A file system in user space that shows a folder as it is, but offers neither hard links
// nor a rename that refuses to replace (as many FUSE and network file systems do):
//   plain_fs <folder> <mount point> <command> [<argument>...]
// mounts the folder at the mount point, runs the command, unmounts and exits with the
// command's status. Run it in a mount namespace of its own (unshare -m), as root.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

namespace {

std::string folder;

std::string real(const char* path) { return folder + path; }
int result(int r) { return r == -1 ? -errno : 0; }

int do_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  return result(fi ? ::fstat(static_cast<int>(fi->fh), st) : ::lstat(real(path).c_str(), st));
}

int do_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  DIR* dir = ::opendir(real(path).c_str());
  if (!dir) return -errno;
  while (dirent* entry = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(entry->d_type) << 12;
    if (fill(buf, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(dir);
  return 0;
}

int do_readlink(const char* path, char* buf, size_t size) {
  ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
  if (n == -1) return -errno;
  buf[n] = '\0';
  return 0;
}

int do_mkdir(const char* path, mode_t mode) { return result(::mkdir(real(path).c_str(), mode)); }
int do_unlink(const char* path) { return result(::unlink(real(path).c_str())); }
int do_rmdir(const char* path) { return result(::rmdir(real(path).c_str())); }
int do_symlink(const char* to, const char* path) { return result(::symlink(to, real(path).c_str())); }

// No flags: no rename that refuses to replace, and none that exchanges.
int do_rename(const char* from, const char* to, unsigned int flags) {
  if (flags != 0) return -EINVAL;
  return result(::rename(real(from).c_str(), real(to).c_str()));
}

int do_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  return result(fi ? ::fchmod(static_cast<int>(fi->fh), mode) : ::chmod(real(path).c_str(), mode));
}

int do_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  return result(fi ? ::fchown(static_cast<int>(fi->fh), uid, gid) : ::lchown(real(path).c_str(), uid, gid));
}

int do_truncate(const char* path, off_t size, fuse_file_info* fi) {
  return result(fi ? ::ftruncate(static_cast<int>(fi->fh), size) : ::truncate(real(path).c_str(), size));
}

int do_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  return result(fi ? ::futimens(static_cast<int>(fi->fh), tv)
                   : ::utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int do_create(const char* path, mode_t mode, fuse_file_info* fi) {
  int fd = ::open(real(path).c_str(), fi->flags, mode);
  if (fd == -1) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int do_open(const char* path, fuse_file_info* fi) {
  int fd = ::open(real(path).c_str(), fi->flags);
  if (fd == -1) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int do_read(const char*, char* buf, size_t size, off_t at, fuse_file_info* fi) {
  ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, at);
  return n == -1 ? -errno : static_cast<int>(n);
}

int do_write(const char*, const char* buf, size_t size, off_t at, fuse_file_info* fi) {
  ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, at);
  return n == -1 ? -errno : static_cast<int>(n);
}

int do_statfs(const char* path, struct statvfs* st) { return result(::statvfs(real(path).c_str(), st)); }
int do_release(const char*, fuse_file_info* fi) { return result(::close(static_cast<int>(fi->fh))); }
int do_fsync(const char*, int, fuse_file_info* fi) { return result(::fsync(static_cast<int>(fi->fh))); }

void* do_init(fuse_conn_info*, fuse_config* config) {
  config->use_ino = 1;
  // Every call reaches the folder: nothing cached that the folder might contradict.
  config->entry_timeout = config->attr_timeout = config->negative_timeout = 0;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: plain_fs <folder> <mount point> <command> [<argument>...]\n");
    return 2;
  }
  folder = argv[1];
  fuse_operations ops{};
  ops.getattr = do_getattr;
  ops.readlink = do_readlink;
  ops.mkdir = do_mkdir;
  ops.unlink = do_unlink;
  ops.rmdir = do_rmdir;
  ops.symlink = do_symlink;
  ops.rename = do_rename;
  ops.chmod = do_chmod;
  ops.chown = do_chown;
  ops.truncate = do_truncate;
  ops.open = do_open;
  ops.read = do_read;
  ops.write = do_write;
  ops.statfs = do_statfs;
  ops.release = do_release;
  ops.fsync = do_fsync;
  ops.readdir = do_readdir;
  ops.init = do_init;
  ops.create = do_create;
  ops.utimens = do_utimens;

  char name[] = "plain_fs";
  char* fuse_argv[] = {name, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, fuse_argv);
  fuse* fs = fuse_new(&args, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&args);
  if (!fs || fuse_mount(fs, argv[2]) != 0) {
    std::fprintf(stderr, "plain_fs: could not mount %s\n", argv[2]);
    return 3;
  }
  std::thread loop([fs] { fuse_loop(fs); });
  const pid_t child = ::fork();
  if (child == 0) {
    ::execvp(argv[3], argv + 3);
    ::_exit(127);
  }
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  // The detached mount ends the connection, and with it the loop.
  fuse_exit(fs);
  ::umount2(argv[2], MNT_DETACH);
  loop.join();
  fuse_unmount(fs);
  fuse_destroy(fs);
  return child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
