#include "cached_state.h"
#include "sim_context.h"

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
  std::uint64_t count = 0;  // the lock file's change count when read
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

  int fd() const { return fd_; }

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

}  // namespace

bool cached_update(const std::string& host_path, const std::function<bool(nlohmann::json&)>& fn) {
  std::lock_guard guard(cache_mutex());
  Flock lock(host_path + ".lock");
  Entry& e = cache()[host_path];
  Stamp now = stamp_of(host_path);
  std::uint64_t count = change_count(lock.fd());
  // The change count catches every writer of the sim; the file's identity and
  // times also catch a document replaced by hand.
  if (!(now == e.stamp) || now.size < 0 || count != e.count) {
    e.doc = read_doc(host_path);
    e.stamp = now;
    e.count = count;
  }
  try {
    bool changed = fn(e.doc);
    if (changed) {
      raise_change_count(lock.fd());
      e.count = count + 1;
      write_state_document(host_path, e.doc, -1);
      e.stamp = stamp_of(host_path);
    }
    return changed;
  } catch (...) {
    cache().erase(host_path);  // the document may be half changed
    throw;
  }
}

}  // namespace tavrin::platform::sim
