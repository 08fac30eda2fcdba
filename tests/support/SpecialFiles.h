// Files of the kinds a save to a path meets beside plain ones (Linux): a socket bound at a path, and a
// file system of a few bytes for tests of a full disk.
#pragma once

#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <functional>

namespace qk::test {

// A Unix socket bound at path while it lives (bound() false when that failed).
class BoundSocket {
 public:
  explicit BoundSocket(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    bound_ = fd_ >= 0 && text.size() < sizeof address.sun_path;
    if (bound_) std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    bound_ = bound_ && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// File systems of a test's own (as root): mounted in a child process's own mount namespace, so that
// nothing outside the child sees them or has to unmount them.

// Runs work in a child process that finds a file system of its own at folder (an existing folder), mounted
// by the shell command mount, which names the folder as "$QK_MOUNT_AT"; work's answer comes back in
// *answer. False when the system allows no such mount here (the test skips).
inline bool InMountedFileSystem(const std::filesystem::path& folder, const std::string& mount,
                                const std::function<int32_t()>& work, int32_t* answer) {
  int channel[2];
  if (::geteuid() != 0 || ::pipe(channel) != 0) return false;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    // Mounted by the system's tool: the mount header's macros would meet the COM layer's names.
    const std::string command = "mount --make-rprivate / && { " + mount + "; } >/dev/null 2>&1";
    if (::unshare(CLONE_NEWNS) != 0 || ::setenv("QK_MOUNT_AT", folder.c_str(), 1) != 0 ||
        std::system(command.c_str()) != 0)
      ::_exit(77);
    const int32_t result = work();
    // A user-space file system's server would keep the namespace alive: unmounted, it ends.
    (void)std::system("umount -l \"$QK_MOUNT_AT\" >/dev/null 2>&1");
    ::_exit(::write(channel[1], &result, sizeof result) == sizeof result ? 0 : 1);
  }
  ::close(channel[1]);
  int32_t result = 0;
  const bool got = child > 0 && ::read(channel[0], &result, sizeof result) == sizeof result;
  ::close(channel[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  if (!got) return false;
  *answer = result;
  return true;
}

// The mount commands of the file systems a save meets: tmpfs of bytes; ext2 of bytes, which cannot
// reserve blocks (a loop device over an image); ramfs, which has no extended attributes.
inline std::string TmpfsOf(size_t bytes) {
  return "mount -t tmpfs -o size=" + std::to_string(bytes) + " tmpfs \"$QK_MOUNT_AT\"";
}
inline std::string Ext2Of(size_t bytes) {
  return "image=$(mktemp) && truncate -s " + std::to_string(bytes) +
         " \"$image\" && mkfs.ext2 -q -F \"$image\" && mount -o loop \"$image\" \"$QK_MOUNT_AT\"; done=$?; rm -f "
         "\"$image\"; exit $done";
}
inline std::string Ramfs() { return "mount -t ramfs ramfs \"$QK_MOUNT_AT\""; }
// FAT through user space: no nameless files, no extended attributes, no modes, and files that grow only
// by writing.
inline std::string FuseFatOf(size_t bytes) {
  return "image=$(mktemp) && truncate -s " + std::to_string(bytes) + " \"$image\" && mkfs.vfat \"$image\" && fusefat -o rw+ "
         "\"$image\" \"$QK_MOUNT_AT\"";
}

// Runs work in a child process that finds an empty tmpfs of bytes at folder (see InMountedFileSystem).
inline bool InTinyFileSystem(const std::filesystem::path& folder, size_t bytes, const std::function<int32_t()>& work,
                             int32_t* answer) {
  return InMountedFileSystem(folder, TmpfsOf(bytes), work, answer);
}

}  // namespace qk::test
