#include "com_sim.h"

#include <map>
#include <mutex>
#include <utility>

namespace tavrin::platform::sim {

namespace {
thread_local std::map<std::uint64_t, Apartment> t_apartments;
}

std::uint64_t com_domain(const std::shared_ptr<SimContext>& ctx) {
  static std::mutex m;
  static std::map<const SimContext*, std::pair<std::weak_ptr<SimContext>, std::uint64_t>> ids;
  static std::uint64_t next = 1;
  std::lock_guard lock(m);
  auto it = ids.find(ctx.get());
  if (it != ids.end() && !it->second.first.expired()) return it->second.second;
  ids[ctx.get()] = {ctx, next};
  return next++;
}

std::optional<Apartment> thread_apartment(std::uint64_t domain) {
  auto it = t_apartments.find(domain);
  if (it == t_apartments.end()) return std::nullopt;
  return it->second;
}

void set_thread_apartment(std::uint64_t domain, Apartment model) { t_apartments[domain] = model; }

}  // namespace tavrin::platform::sim
