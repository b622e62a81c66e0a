#include "sim_context.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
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

void write_state_document(const std::string& path, const nlohmann::json& doc, int indent) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp = path + "." + std::to_string(::getpid()) + "." + std::to_string(rng()) + ".tmp";
  std::string text = doc.dump(indent);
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

namespace {}  // namespace

StateFile::StateFile(std::string host_path) : path_(std::move(host_path)), lock_path_(path_ + ".lock") {}

nlohmann::json StateFile::read() const {
  FileLock lock(lock_path_, false);
  return read_doc(path_);
}

bool StateFile::update(const std::function<bool(nlohmann::json&)>& fn) const {
  FileLock lock(lock_path_, true);
  nlohmann::json doc = read_doc(path_);
  if (!fn(doc)) return false;
  write_state_document(path_, doc, 1);
  return true;
}

void StateFile::write(const nlohmann::json& doc) const {
  FileLock lock(lock_path_, true);
  write_state_document(path_, doc, 1);
}

bool StateFile::exists() const {
  struct stat st {};
  return ::stat(path_.c_str(), &st) == 0;
}

StateFile SimContext::state(const std::string& name) const {
  return StateFile(root + "/state/" + name + ".json");
}

const nlohmann::json& SimContext::section(const std::string& name) const {
  static const nlohmann::json empty = nlohmann::json::object();
  auto it = profile.find(name);
  return it == profile.end() ? empty : *it;
}

bool build_profile(const std::string& name, nlohmann::json& out) {
  out = nlohmann::json::object();
  bool known = (name == "base");
  for (const auto& [facility, text] : embedded_profiles()) {
    nlohmann::json doc = nlohmann::json::parse(text);
    nlohmann::json merged = doc.value("base", nlohmann::json::object());
    auto variants = doc.value("variants", nlohmann::json::object());
    if (variants.contains(name)) {
      merged.merge_patch(variants[name]);
      known = true;
    }
    out[facility] = std::move(merged);
  }
  return known;
}

}  // namespace tavrin::platform::sim
