#include "cached_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tavrin::platform::sim {

namespace {

struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

struct Entry {
  Stamp stamp;
  nlohmann::json doc;
};

// One cache per process. The mutex also serialises the threads of this process,
// which flock alone does not (the lock is per open file description). It is
// recursive because a service call holds the services document while it reads
// the registry; one document is never entered twice.
std::recursive_mutex& cache_mutex() {
  static std::recursive_mutex m;
  return m;
}
std::map<std::string, Entry>& cache() {
  static std::map<std::string, Entry> c;
  return c;
}

class Flock {
 public:
  explicit Flock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("sim: cannot open lock " + path + ": " + std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        throw std::runtime_error("sim: cannot lock " + path);
      }
    }
  }
  ~Flock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  Flock(const Flock&) = delete;
  Flock& operator=(const Flock&) = delete;

 private:
  int fd_ = -1;
};

nlohmann::json read_doc(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  if (ss.str().empty()) return nlohmann::json::object();
  return nlohmann::json::parse(ss.str());
}

void write_doc(const std::string& path, const nlohmann::json& doc) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp = path + "." + std::to_string(::getpid()) + "." + std::to_string(rng()) + ".tmp";
  std::string text = doc.dump();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("sim: cannot write " + tmp + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::runtime_error("sim: write failed for " + tmp);
    }
    off += static_cast<size_t>(n);
  }
  // No fsync: the rename keeps other processes from ever seeing half a
  // document, and the simulated machine need not survive a host power cut.
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("sim: rename failed for " + path);
  }
}

}  // namespace

bool cached_update(const std::string& host_path, const std::function<bool(nlohmann::json&)>& fn) {
  std::lock_guard guard(cache_mutex());
  Flock lock(host_path + ".lock");
  Entry& e = cache()[host_path];
  Stamp now = stamp_of(host_path);
  if (!(now == e.stamp) || now.size < 0) {
    e.doc = read_doc(host_path);
    e.stamp = now;
  }
  try {
    bool changed = fn(e.doc);
    if (changed) {
      write_doc(host_path, e.doc);
      e.stamp = stamp_of(host_path);
    }
    return changed;
  } catch (...) {
    cache().erase(host_path);  // the document may be half changed
    throw;
  }
}

}  // namespace tavrin::platform::sim
