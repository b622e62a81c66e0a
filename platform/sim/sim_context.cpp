#include "sim_context.h"
#include "compact_json.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>

namespace tavrin::platform::sim {

namespace {

// Holds a flock on a lock file beside the state file for the object's lifetime.
class FileLock {
 public:
  FileLock(const std::string& path, bool exclusive) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("sim: cannot open lock " + path + ": " + std::strerror(errno));
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        throw std::runtime_error("sim: cannot lock " + path);
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

std::uint64_t load_count(const std::uint64_t* count) { return __atomic_load_n(count, __ATOMIC_ACQUIRE); }

nlohmann::json read_document(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  if (ss.str().empty()) return nlohmann::json::object();
  return nlohmann::json::parse(ss.str());
}

}  // namespace

void write_state_document(const std::string& path, const nlohmann::json& doc, int indent) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp = path + "." + std::to_string(::getpid()) + "." + std::to_string(rng()) + ".tmp";
  std::string text = indent < 0 ? compact_json(doc) : doc.dump(indent);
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
  // No fsync: the sim models process crashes (a killed process), which the
  // page cache survives; the rename alone keeps readers from half a file.
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("sim: rename failed for " + path);
  }
}

std::uint64_t change_count(int lock_fd) {
  std::uint64_t count = 0;
  ssize_t n;
  do {
    n = ::pread(lock_fd, &count, sizeof count, 0);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof count) ? count : 0;
}

void raise_change_count(int lock_fd) {
  std::uint64_t count = change_count(lock_fd) + 1;
  ssize_t n;
  do {
    n = ::pwrite(lock_fd, &count, sizeof count, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof count)) throw std::runtime_error("sim: cannot mark a state change");
}

// The last document read of each state file, with the change count it was
// read at. The count is read through a shared mapping of the lock file, so
// checking it is a memory load; writers raise it before they replace the
// document, under the exclusive lock, so a reader that sees the count it
// cached sees a document no write has replaced yet.
class StateCache {
 public:
  StateCache() = default;
  StateCache(const StateCache&) = delete;
  StateCache& operator=(const StateCache&) = delete;
  ~StateCache() {
    for (auto& [path, e] : entries_)
      if (e.count) ::munmap(const_cast<std::uint64_t*>(e.count), sizeof(std::uint64_t));
  }

  // The cached document when its count still stands, else nullptr. The same
  // object is answered until the document changes.
  std::shared_ptr<const nlohmann::json> fresh(const std::string& path) const {
    std::shared_lock lock(m_);
    auto it = entries_.find(path);
    if (it == entries_.end() || !it->second.valid || !it->second.count) return nullptr;
    if (load_count(it->second.count) != it->second.seen) return nullptr;
    return it->second.doc;
  }

  // Keeps `doc` as read at `count` (the caller holds the file's lock).
  void store(const std::string& path, const std::string& lock_path, std::uint64_t count,
             std::shared_ptr<const nlohmann::json> doc) {
    std::unique_lock lock(m_);
    Entry& e = entries_[path];
    if (!e.count) e.count = map_count(lock_path);
    if (!e.count) return;  // no mapping: every read goes to the file
    e.seen = count;
    e.doc = std::move(doc);
    e.valid = true;
  }

  void drop(const std::string& path) {
    std::unique_lock lock(m_);
    auto it = entries_.find(path);
    if (it != entries_.end()) it->second.valid = false;
  }

 private:
  struct Entry {
    const std::uint64_t* count = nullptr;
    std::uint64_t seen = 0;
    bool valid = false;
    std::shared_ptr<const nlohmann::json> doc;
  };

  static const std::uint64_t* map_count(const std::string& lock_path) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st {};
    void* at = MAP_FAILED;
    // Growing a new lock file to the count's size writes zeros: count 0.
    if (::fstat(fd, &st) == 0 && (st.st_size >= static_cast<off_t>(sizeof(std::uint64_t)) ||
                                  ::ftruncate(fd, sizeof(std::uint64_t)) == 0))
      at = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    return at == MAP_FAILED ? nullptr : static_cast<const std::uint64_t*>(at);
  }

  mutable std::shared_mutex m_;
  std::map<std::string, Entry> entries_;
};

std::shared_ptr<StateCache> make_state_cache() { return std::make_shared<StateCache>(); }

StateFile::StateFile(std::string host_path, std::shared_ptr<StateCache> cache)
    : path_(std::move(host_path)), lock_path_(path_ + ".lock"), cache_(std::move(cache)) {}

nlohmann::json StateFile::read() const { return *read_shared(); }

std::shared_ptr<const nlohmann::json> StateFile::read_shared() const {
  if (cache_)
    if (auto doc = cache_->fresh(path_)) return doc;
  FileLock lock(lock_path_, false);
  std::uint64_t count = change_count(lock.fd());
  auto doc = std::make_shared<const nlohmann::json>(read_document(path_));
  if (cache_) cache_->store(path_, lock_path_, count, doc);
  return doc;
}

bool StateFile::update(const std::function<bool(nlohmann::json&)>& fn) const {
  FileLock lock(lock_path_, true);
  nlohmann::json doc;
  std::shared_ptr<const nlohmann::json> cached = cache_ ? cache_->fresh(path_) : nullptr;
  doc = cached ? *cached : read_document(path_);
  if (!fn(doc)) return false;
  if (cache_) cache_->drop(path_);
  raise_change_count(lock.fd());
  write_state_document(path_, doc, 1);
  if (cache_)
    cache_->store(path_, lock_path_, change_count(lock.fd()), std::make_shared<const nlohmann::json>(doc));
  return true;
}

void StateFile::write(const nlohmann::json& doc) const {
  FileLock lock(lock_path_, true);
  if (cache_) cache_->drop(path_);
  raise_change_count(lock.fd());
  write_state_document(path_, doc, 1);
  if (cache_)
    cache_->store(path_, lock_path_, change_count(lock.fd()), std::make_shared<const nlohmann::json>(doc));
}

bool StateFile::exists() const {
  struct stat st {};
  return ::stat(path_.c_str(), &st) == 0;
}

StateFile SimContext::state(const std::string& name) const {
  return StateFile(root + "/state/" + name + ".json", cache);
}

const nlohmann::json& SimContext::section(const std::string& name) const {
  static const nlohmann::json empty = nlohmann::json::object();
  if (!profile) return empty;
  auto it = profile->find(name);
  return it == profile->end() ? empty : *it;
}

bool build_profile(const std::string& name, std::shared_ptr<const nlohmann::json>& out) {
  // The profiles are built into the program, so a merged profile depends on
  // its name alone: each is parsed and merged once per process (every control
  // call and every context asks for one) and shared from then on.
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const nlohmann::json>, std::less<>> built;
  {
    std::lock_guard<std::mutex> hold(mutex);
    if (auto it = built.find(name); it != built.end()) {
      out = it->second;
      return true;
    }
  }
  auto fresh = std::make_shared<nlohmann::json>(nlohmann::json::object());
  bool known = (name == "base");
  for (const auto& [facility, text] : embedded_profiles()) {
    nlohmann::json doc = nlohmann::json::parse(text);
    nlohmann::json merged = doc.value("base", nlohmann::json::object());
    auto variants = doc.value("variants", nlohmann::json::object());
    if (variants.contains(name)) {
      merged.merge_patch(variants[name]);
      known = true;
    }
    (*fresh)[facility] = std::move(merged);
  }
  out = std::move(fresh);
  if (!known) return false;  // kept only for the names there are
  std::lock_guard<std::mutex> hold(mutex);
  out = built.try_emplace(name, out).first->second;
  return true;
}

}  // namespace tavrin::platform::sim
